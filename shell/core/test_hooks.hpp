#pragma once
// The few points where the test program differs from the program users run. The programs are
// linked from the same objects; only the implementation of this unit differs:
//   zorvane-ui       test_hooks/release.cpp  no override, no automation;
//   zorvane-ui-demo  test_hooks/demo.cpp     the same, with agent-sim's no-update feed built in;
//   zorvane-ui-test  test_hooks/test.cpp     overrides from the environment, WebDriver (suites
//   only).
//
// Adding a hook: choose a ZORVANE_TEST_<NAME> variable and read it with override_value() at the
// one place that needs it, so that "no value" is exactly the release behaviour; then list it in
// tests/e2e/README.md and in the variables tests/e2e/release.test.mjs sets, which shows that the
// release program ignores it. A hook that needs more than a value gets its own function here,
// declared once and defined in each implementation: test.cpp does the work, release.cpp and
// demo.cpp give the inert answer. Nothing outside this unit asks which program it is.

#include <optional>
#include <string>
#include <string_view>

namespace shell::test_hooks {

// The override named by a ZORVANE_TEST_* variable (for example "ZORVANE_TEST_REQ_ENDPOINT"):
// in the test program the variable's value, also when it is set but empty (nothing for a name
// outside that prefix); in the release program always nothing.
std::optional<std::string> override_value(std::string_view variable);

// Whether WebKit's inspector variables are kept and WebDriver may drive the main web view of a
// program started for it (WEBKIT_INSPECTOR_SERVER set). The release program: never.
bool automation_allowed();

}  // namespace shell::test_hooks
