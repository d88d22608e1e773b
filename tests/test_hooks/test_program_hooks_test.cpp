// The test program's hooks: each ZORVANE_TEST_* variable reaches the hook or step it names and
// the settings derived from it, and nothing else is read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "crash/startup.hpp"
#include "shell/core/test_hooks.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"

namespace {

using shell::test_hooks::forced_failure;
using shell::test_hooks::Hook;
using shell::test_hooks::override_value;
using shell::test_hooks::Step;

TEST(TestProgramHooks, EachHookReadsItsOwnVariable) {
  struct Case {
    Hook hook;
    const char* variable;
  };
  const Case cases[] = {
      {Hook::req_endpoint, "ZORVANE_TEST_REQ_ENDPOINT"},
      {Hook::sub_endpoint, "ZORVANE_TEST_SUB_ENDPOINT"},
      {Hook::update_endpoint, "ZORVANE_TEST_UPDATE_ENDPOINT"},
      {Hook::update_target, "ZORVANE_TEST_UPDATE_TARGET"},
      {Hook::ca_file, "ZORVANE_TEST_CA_FILE"},
      {Hook::sentry_dsn, "ZORVANE_TEST_SENTRY_DSN"},
      {Hook::web_certificate, "ZORVANE_TEST_WEB_CERTIFICATE"},
      {Hook::crash, "ZORVANE_TEST_CRASH"},
  };
  // Only the case's own variable is set, so a hook that reads another one sees nothing.
  for (const auto& c : cases) {
    for (const auto& other : cases) unsetenv(other.variable);
    EXPECT_EQ(override_value(c.hook), std::nullopt) << c.variable;
    setenv(c.variable, "value", 1);
    EXPECT_EQ(override_value(c.hook), std::optional<std::string>("value")) << c.variable;
    setenv(c.variable, "", 1);  // set but empty still counts as set
    EXPECT_EQ(override_value(c.hook), std::optional<std::string>("")) << c.variable;
    unsetenv(c.variable);
  }
}

TEST(TestProgramHooks, FailsAtTheStepNamed) {
  const Step steps[] = {Step::bridge_create, Step::context, Step::window_config, Step::setup,
                        Step::build};
  struct Case {
    const char* fail_at;  // ZORVANE_TEST_FAIL_AT, nullptr for unset
    const char* bridge;   // ZORVANE_TEST_FAIL_BRIDGE_CREATE, nullptr for unset
    Step step;            // the one step that fails, if `failure`
    const char* failure;  // its text; nullptr: no step fails
  };
  const Case cases[] = {
      {nullptr, nullptr, Step::context, nullptr},
      {nullptr, "", Step::bridge_create, "forced failure (ZORVANE_TEST_FAIL_BRIDGE_CREATE)"},
      {"context", nullptr, Step::context, "forced failure (ZORVANE_TEST_FAIL_AT=context)"},
      {"window-config", nullptr, Step::window_config,
       "forced failure (ZORVANE_TEST_FAIL_AT=window-config)"},
      {"setup", nullptr, Step::setup, "forced failure (ZORVANE_TEST_FAIL_AT=setup)"},
      {"build", nullptr, Step::build, "forced failure (ZORVANE_TEST_FAIL_AT=build)"},
      {"", nullptr, Step::context, nullptr},
      {"Build", nullptr, Step::build, nullptr},
      {"bridge_create", nullptr, Step::bridge_create, nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.fail_at ? c.fail_at : "(unset)") + " / " +
                              (c.bridge ? "bridge set" : "bridge unset");
    if (c.fail_at) {
      setenv("ZORVANE_TEST_FAIL_AT", c.fail_at, 1);
    } else {
      unsetenv("ZORVANE_TEST_FAIL_AT");
    }
    if (c.bridge) {
      setenv("ZORVANE_TEST_FAIL_BRIDGE_CREATE", c.bridge, 1);
    } else {
      unsetenv("ZORVANE_TEST_FAIL_BRIDGE_CREATE");
    }
    for (Step step : steps) {
      const auto expected =
          c.failure && step == c.step ? std::optional<std::string>(c.failure) : std::nullopt;
      EXPECT_EQ(forced_failure(step), expected) << label << ", step " << static_cast<int>(step);
    }
  }
  unsetenv("ZORVANE_TEST_FAIL_AT");
  unsetenv("ZORVANE_TEST_FAIL_BRIDGE_CREATE");
}

TEST(TestProgramHooks, SettingsFollowTheVariables) {
  struct Case {
    const char* feed;
    bool loopback_http;
  };
  // Plain http is allowed for a loopback feed only.
  for (const Case c : {Case{"http://127.0.0.1:3/update.json", true},
                       Case{"http://updates.example.invalid/update.json", false},
                       Case{"https://127.0.0.1:3/update.json", false}}) {
    setenv("ZORVANE_TEST_UPDATE_ENDPOINT", c.feed, 1);
    setenv("ZORVANE_TEST_CA_FILE", "/tmp/ca.pem", 1);
    setenv("ZORVANE_TEST_UPDATE_TARGET", "/tmp/elsewhere", 1);
    const auto updater = shell::plugins::default_updater_options();
    EXPECT_EQ(updater.endpoint, std::optional<std::string>(c.feed));
    EXPECT_EQ(updater.allow_loopback_http, c.loopback_http) << c.feed;
    EXPECT_EQ(updater.ca_file, std::optional<std::string>("/tmp/ca.pem"));
    EXPECT_EQ(updater.install_path, std::optional<std::filesystem::path>("/tmp/elsewhere"));
  }
  EXPECT_EQ(shell::plugins::default_http_options().ca_file,
            std::optional<std::string>("/tmp/ca.pem"));
  setenv("ZORVANE_TEST_SENTRY_DSN", "http://key@127.0.0.1:4/1", 1);
  EXPECT_EQ(crash::dsn_setting(), "http://key@127.0.0.1:4/1");

  // An empty path or feed means "not set".
  setenv("ZORVANE_TEST_UPDATE_ENDPOINT", "", 1);
  setenv("ZORVANE_TEST_CA_FILE", "", 1);
  setenv("ZORVANE_TEST_UPDATE_TARGET", "", 1);
  const auto empty = shell::plugins::default_updater_options();
  EXPECT_EQ(empty.endpoint, std::nullopt);
  EXPECT_EQ(empty.ca_file, std::nullopt);
  EXPECT_EQ(empty.install_path, std::nullopt);
  for (const char* name : {"ZORVANE_TEST_UPDATE_ENDPOINT", "ZORVANE_TEST_CA_FILE",
                           "ZORVANE_TEST_UPDATE_TARGET", "ZORVANE_TEST_SENTRY_DSN"})
    unsetenv(name);
}

}  // namespace
