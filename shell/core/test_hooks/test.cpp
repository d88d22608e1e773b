// The test program's hooks: overrides come from ZORVANE_TEST_* variables, and WebDriver may
// drive the program through WebKit's inspector server.

#include <cstdlib>

#include "shell/core/test_hooks.hpp"

namespace shell::test_hooks {

std::optional<std::string> override_value(std::string_view variable) {
  if (!variable.starts_with("ZORVANE_TEST_")) return std::nullopt;
  const char* value = std::getenv(std::string(variable).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool automation_allowed() {
  return true;
}

}  // namespace shell::test_hooks
