// The demo program's hooks: those of the release program, except that the update feed is
// agent-sim's no-update feed at its default loopback address. Fixed here, never read from the
// environment, so that the demo's start-up sequence passes its update check on any machine.

#include <string_view>

#include "shell/core/test_hooks.hpp"

namespace shell::test_hooks {

namespace {

constexpr std::string_view kDemoFeed = "http://127.0.0.1:5136/update.json";

}  // namespace

std::optional<std::string> override_value(Hook hook) {
  if (hook == Hook::update_endpoint) return std::string(kDemoFeed);
  return std::nullopt;
}

std::optional<std::string> forced_failure(Step) {
  return std::nullopt;
}

}  // namespace shell::test_hooks
