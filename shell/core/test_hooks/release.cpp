// The release program's hooks: nothing is overridden and nothing automates it.

#include "shell/core/test_hooks.hpp"

namespace shell::test_hooks {

std::optional<std::string> override_value(std::string_view) {
  return std::nullopt;
}

bool automation_allowed() {
  return false;
}

}  // namespace shell::test_hooks
