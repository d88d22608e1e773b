// The release program's hooks: whatever the environment says, nothing is overridden, nothing
// fails on purpose and the program's settings stay the built-in ones.

#include <gtest/gtest.h>

#include <cstdlib>

#include "crash/startup.hpp"
#include "shell/core/test_hooks.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"

namespace {

using shell::test_hooks::Hook;
using shell::test_hooks::Step;

// A name and value pair that SetUp exports for every test.
struct Variable {
  const char* name;
  const char* value;
};

// Every variable the test program reads, each with a value that would change something.
constexpr Variable kTestVariables[] = {
    {"ZORVANE_TEST_REQ_ENDPOINT", "tcp://127.0.0.1:1"},
    {"ZORVANE_TEST_SUB_ENDPOINT", "tcp://127.0.0.1:2"},
    {"ZORVANE_TEST_FAIL_BRIDGE_CREATE", "1"},
    {"ZORVANE_TEST_FAIL_AT", "context"},
    {"ZORVANE_TEST_UPDATE_ENDPOINT", "http://127.0.0.1:3/update.json"},
    {"ZORVANE_TEST_UPDATE_TARGET", "/tmp/elsewhere"},
    {"ZORVANE_TEST_UPDATE_PUBKEY", "a key"},
    {"ZORVANE_TEST_CA_FILE", "/tmp/ca.pem"},
    {"ZORVANE_TEST_SENTRY_DSN", "http://key@127.0.0.1:4/1"},
    {"ZORVANE_TEST_CRASH", "abort"},
    {"ZORVANE_TEST_WEB_CERTIFICATE", "/tmp/web.pem"},
    {"ZORVANE_TEST_UPDATE_CHECK_PERIOD_MS", "1000"},
};

// Each variable is set (overwriting any existing value) before every test and removed after, so
// other suites in the process see an unchanged environment.
class ReleaseHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& v : kTestVariables) setenv(v.name, v.value, 1);
  }
  void TearDown() override {
    for (const auto& v : kTestVariables) unsetenv(v.name);
  }
};

// Although every variable asks for an override or a failure, each hook yields nothing and each
// step has no forced failure. The integer cast names the failing enum value in the message.
TEST_F(ReleaseHooks, NothingIsOverriddenAndNothingFails) {
  for (Hook hook : {Hook::req_endpoint, Hook::sub_endpoint, Hook::update_endpoint,
                    Hook::update_target, Hook::update_pubkey, Hook::ca_file, Hook::sentry_dsn,
                    Hook::web_certificate, Hook::crash, Hook::update_check_period}) {
    EXPECT_EQ(shell::test_hooks::override_value(hook), std::nullopt) << static_cast<int>(hook);
  }
  for (Step step :
       {Step::bridge_create, Step::context, Step::window_config, Step::setup, Step::build}) {
    EXPECT_EQ(shell::test_hooks::forced_failure(step), std::nullopt) << static_cast<int>(step);
  }
}

// The updater has no feed, CA file, install path or key and refuses loopback HTTP. The HTTP
// plug-in has no CA file.
TEST_F(ReleaseHooks, TheProgramKeepsItsBuiltInSettings) {
  const auto updater = shell::plugins::default_updater_options();
  EXPECT_EQ(updater.endpoint, std::nullopt);
  EXPECT_EQ(updater.ca_file, std::nullopt);
  EXPECT_EQ(updater.install_path, std::nullopt);
  EXPECT_EQ(updater.pubkey, std::nullopt);
  EXPECT_FALSE(updater.allow_loopback_http);
  EXPECT_EQ(shell::plugins::default_http_options().ca_file, std::nullopt);
  // The DSN stays https even though ZORVANE_TEST_SENTRY_DSN asks for an http one.
  EXPECT_TRUE(crash::dsn_setting().starts_with("https://")) << crash::dsn_setting();
}

}  // namespace
