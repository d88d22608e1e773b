// The test program's hooks: ZORVANE_TEST_* variables reach the settings they name, and nothing
// else is read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "crash/startup.hpp"
#include "shell/core/test_hooks.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"

namespace {

using shell::test_hooks::override_value;

TEST(TestProgramHooks, ReadsSetTestVariablesOnly) {
  setenv("ZORVANE_TEST_REQ_ENDPOINT", "tcp://127.0.0.1:1", 1);
  setenv("ZORVANE_TEST_SUB_ENDPOINT", "", 1);
  unsetenv("ZORVANE_TEST_FAIL_BRIDGE_CREATE");
  setenv("ZORVANE_TESTX", "x", 1);
  struct Case {
    const char* variable;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"ZORVANE_TEST_REQ_ENDPOINT", "tcp://127.0.0.1:1"},
      {"ZORVANE_TEST_SUB_ENDPOINT", ""},  // set but empty still counts as set
      {"ZORVANE_TEST_FAIL_BRIDGE_CREATE", std::nullopt},
      {"ZORVANE_TESTX", std::nullopt},  // outside the prefix
      {"HOME", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(override_value(c.variable), c.expected) << c.variable;
  EXPECT_TRUE(shell::test_hooks::automation_allowed());
  for (const char* name :
       {"ZORVANE_TEST_REQ_ENDPOINT", "ZORVANE_TEST_SUB_ENDPOINT", "ZORVANE_TESTX"})
    unsetenv(name);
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
