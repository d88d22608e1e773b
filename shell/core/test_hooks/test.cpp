// The test program's hooks: overrides and forced failures come from ZORVANE_TEST_* variables.
// The only place that names them, so that no other program contains them.

#include <cstdlib>
#include <string_view>

#include "shell/core/test_hooks.hpp"

namespace shell::test_hooks {

namespace {

// Maps each Hook to the one variable that can override it; the nullptr after the switch, for a
// value outside the enum, is read by environment as unset.
const char* variable(Hook hook) {
  switch (hook) {
    case Hook::req_endpoint:
      return "ZORVANE_TEST_REQ_ENDPOINT";
    case Hook::sub_endpoint:
      return "ZORVANE_TEST_SUB_ENDPOINT";
    case Hook::update_endpoint:
      return "ZORVANE_TEST_UPDATE_ENDPOINT";
    case Hook::update_target:
      return "ZORVANE_TEST_UPDATE_TARGET";
    case Hook::update_pubkey:
      return "ZORVANE_TEST_UPDATE_PUBKEY";
    case Hook::ca_file:
      return "ZORVANE_TEST_CA_FILE";
    case Hook::sentry_dsn:
      return "ZORVANE_TEST_SENTRY_DSN";
    case Hook::web_certificate:
      return "ZORVANE_TEST_WEB_CERTIFICATE";
    case Hook::crash:
      return "ZORVANE_TEST_CRASH";
    case Hook::update_check_period:
      return "ZORVANE_TEST_UPDATE_CHECK_PERIOD_MS";
  }
  return nullptr;
}

// The step's name in ZORVANE_TEST_FAIL_AT.
std::string_view fail_at_name(Step step) {
  // bridge_create has no name here because forced_failure checks its own variable for that step
  // before asking for one.
  switch (step) {
    case Step::bridge_create:
      return {};  // ZORVANE_TEST_FAIL_BRIDGE_CREATE instead
    case Step::context:
      return "context";
    case Step::window_config:
      return "window-config";
    case Step::setup:
      return "setup";
    case Step::build:
      return "build";
  }
  return {};
}

// A variable that is set but empty gives an empty string, not nothing, so an empty value still
// counts as given.
std::optional<std::string> environment(const char* name) {
  const char* value = name ? std::getenv(name) : nullptr;
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> override_value(Hook hook) {
  return environment(variable(hook));
}

// ZORVANE_TEST_FAIL_AT picks one step per run, while ZORVANE_TEST_FAIL_BRIDGE_CREATE is separate:
// with ZORVANE_TEST_FAIL_AT=setup only the setup step gets "forced failure
// (ZORVANE_TEST_FAIL_AT=setup)".
std::optional<std::string> forced_failure(Step step) {
  if (step == Step::bridge_create) {
    if (!environment("ZORVANE_TEST_FAIL_BRIDGE_CREATE")) return std::nullopt;
    return "forced failure (ZORVANE_TEST_FAIL_BRIDGE_CREATE)";
  }
  const std::string_view name = fail_at_name(step);
  // An unset variable compares unequal to every name, so nothing fails.
  if (environment("ZORVANE_TEST_FAIL_AT") != name) return std::nullopt;
  return "forced failure (ZORVANE_TEST_FAIL_AT=" + std::string(name) + ")";
}

}  // namespace shell::test_hooks
