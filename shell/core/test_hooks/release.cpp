// The release program's hooks: nothing is overridden and nothing fails on purpose.

#include "shell/core/test_hooks.hpp"

namespace shell::test_hooks {

std::optional<std::string> override_value(Hook) {
  return std::nullopt;
}

std::optional<std::string> forced_failure(Step) {
  return std::nullopt;
}

}  // namespace shell::test_hooks
