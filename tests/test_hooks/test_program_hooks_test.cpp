// The test program's hooks, seen through the settings that libraries derive from them: each
// ZORVANE_TEST_* variable changes its own setting and no other. The hooks whose effect is in the
// program itself are checked on the running test program by the end-to-end suite: the bridge's
// endpoints (every test), the web test certificate (form.test.mjs), the forced crashes and
// start-up failures (crash.test.mjs, app.test.mjs), the period of the page's update check
// (update_during_session.test.mjs).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "crash/startup.hpp"
#include "shell/core/test_hooks.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"

namespace {

using shell::test_hooks::forced_failure;
using shell::test_hooks::Step;

constexpr const char* kSettingVariables[] = {
    "ZORVANE_TEST_UPDATE_ENDPOINT", "ZORVANE_TEST_UPDATE_TARGET",
    "ZORVANE_TEST_CA_FILE",         "ZORVANE_TEST_SENTRY_DSN",
    "ZORVANE_TEST_REQ_ENDPOINT",    "ZORVANE_TEST_SUB_ENDPOINT",
    "ZORVANE_TEST_CRASH",           "ZORVANE_TEST_WEB_CERTIFICATE",
    "ZORVANE_TEST_UPDATE_PUBKEY",   "ZORVANE_TEST_UPDATE_CHECK_PERIOD_MS"};

// What the program's libraries take from the hooks.
struct Settings {
  std::optional<std::string> feed;
  bool loopback_http = false;
  std::optional<std::string> updater_ca;
  std::optional<std::filesystem::path> install_path;
  std::optional<std::string> pubkey;
  std::optional<std::string> http_ca;
  std::string dsn;

  static Settings now() {
    const auto updater = shell::plugins::default_updater_options();
    return {updater.endpoint,    updater.allow_loopback_http,
            updater.ca_file,     updater.install_path,
            updater.pubkey,      shell::plugins::default_http_options().ca_file,
            crash::dsn_setting()};
  }
  bool operator==(const Settings&) const = default;
};

void PrintTo(const Settings& s, std::ostream* out) {
  *out << "{feed " << s.feed.value_or("-") << ", loopback http " << s.loopback_http
       << ", updater ca " << s.updater_ca.value_or("-") << ", install path "
       << (s.install_path ? s.install_path->string() : "-") << ", key " << s.pubkey.value_or("-")
       << ", http ca " << s.http_ca.value_or("-") << ", dsn " << s.dsn << "}";
}

class TestProgramHooks : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kSettingVariables) unsetenv(name);
    unsetenv("ZORVANE_TEST_FAIL_AT");
    unsetenv("ZORVANE_TEST_FAIL_BRIDGE_CREATE");
  }
};

TEST_F(TestProgramHooks, EachVariableChangesItsOwnSettingOnly) {
  const Settings built_in = Settings::now();
  ASSERT_EQ(built_in.feed, std::nullopt);
  ASSERT_TRUE(built_in.dsn.starts_with("https://")) << built_in.dsn;

  struct Case {
    const char* variable;
    const char* value;
    void (*expect)(Settings&);  // the built-in settings, changed as the variable should
  };
  const Case cases[] = {
      // Plain http is allowed for a loopback feed only.
      {"ZORVANE_TEST_UPDATE_ENDPOINT", "http://127.0.0.1:3/update.json",
       [](Settings& s) {
         s.feed = "http://127.0.0.1:3/update.json";
         s.loopback_http = true;
       }},
      {"ZORVANE_TEST_UPDATE_ENDPOINT", "http://updates.example.invalid/update.json",
       [](Settings& s) { s.feed = "http://updates.example.invalid/update.json"; }},
      {"ZORVANE_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:3/update.json",
       [](Settings& s) { s.feed = "https://127.0.0.1:3/update.json"; }},
      {"ZORVANE_TEST_UPDATE_TARGET", "/tmp/elsewhere",
       [](Settings& s) { s.install_path = "/tmp/elsewhere"; }},
      {"ZORVANE_TEST_UPDATE_PUBKEY", "a key", [](Settings& s) { s.pubkey = "a key"; }},
      // One set of trust anchors for the updater and the HTTP plug-in.
      {"ZORVANE_TEST_CA_FILE", "/tmp/ca.pem",
       [](Settings& s) { s.updater_ca = s.http_ca = "/tmp/ca.pem"; }},
      {"ZORVANE_TEST_SENTRY_DSN", "http://key@127.0.0.1:4/1",
       [](Settings& s) { s.dsn = "http://key@127.0.0.1:4/1"; }},
      // An empty path or feed means "not set"; an empty DSN is passed on as given.
      {"ZORVANE_TEST_UPDATE_ENDPOINT", "", [](Settings&) {}},
      {"ZORVANE_TEST_UPDATE_TARGET", "", [](Settings&) {}},
      {"ZORVANE_TEST_UPDATE_PUBKEY", "", [](Settings&) {}},
      {"ZORVANE_TEST_CA_FILE", "", [](Settings&) {}},
      {"ZORVANE_TEST_SENTRY_DSN", "", [](Settings& s) { s.dsn = ""; }},
      // The program's own hooks leave these settings alone.
      {"ZORVANE_TEST_REQ_ENDPOINT", "tcp://127.0.0.1:1", [](Settings&) {}},
      {"ZORVANE_TEST_SUB_ENDPOINT", "tcp://127.0.0.1:2", [](Settings&) {}},
      {"ZORVANE_TEST_CRASH", "abort", [](Settings&) {}},
      {"ZORVANE_TEST_WEB_CERTIFICATE", "/tmp/web.pem", [](Settings&) {}},
      {"ZORVANE_TEST_UPDATE_CHECK_PERIOD_MS", "1000", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    clear();
    setenv(c.variable, c.value, 1);
    Settings expected = built_in;
    c.expect(expected);
    EXPECT_EQ(Settings::now(), expected) << c.variable << "=" << c.value;
  }
}

// Start-up failures are checked on the running program (crash.test.mjs, app.test.mjs); here only
// the values that must make nothing fail.
TEST_F(TestProgramHooks, NoStepFailsForANameNotSpelledExactly) {
  for (const char* fail_at : {"", "Build", "build ", "window_config", "bridge_create", "all"}) {
    setenv("ZORVANE_TEST_FAIL_AT", fail_at, 1);
    for (Step step :
         {Step::bridge_create, Step::context, Step::window_config, Step::setup, Step::build}) {
      EXPECT_EQ(forced_failure(step), std::nullopt)
          << "ZORVANE_TEST_FAIL_AT='" << fail_at << "', step " << static_cast<int>(step);
    }
  }
}

}  // namespace
