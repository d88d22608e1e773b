#pragma once
// The few points where the test program differs from the program users run. The programs are
// linked from the same objects; only the implementations of the hooks differ:
//   zorvane-ui       test_hooks/release.cpp  no override, no forced failure;
//   zorvane-ui-demo  test_hooks/demo.cpp     the same, with agent-sim's no-update feed built in;
//   zorvane-ui-test  test_hooks/test.cpp     overrides and failures from ZORVANE_TEST_* variables
//                                            (suites only).
// Two more hooks do work that only the test program may contain, so that the other programs do
// not even link it: shell/gtk/test_hooks.hpp (WebDriver automation, the web test certificate)
// and app/forced_crash.hpp (crashes on purpose).
//
// Adding a hook: add a Hook (or a Step) and ask for it at the one place that needs it, so that
// "nothing" is exactly the release behaviour; only test_hooks/test.cpp names its variable, and
// it alone builds any text that names it. Then add it to the tables of tests/test_hooks, list
// the variable in tests/e2e/README.md and in the variables tests/e2e/release.test.mjs sets,
// which shows that the release program ignores it. A hook that needs code of its own gets a
// function declared in a header of its layer and defined twice, the work in an object linked into
// the test program only and the inert answer in one linked into the others (see
// app/CMakeLists.txt). Nothing outside the hooks asks which program it is.

#include <optional>
#include <string>

namespace shell::test_hooks {

// A setting the test program can replace.
enum class Hook {
  req_endpoint,         // the bridge's REQ endpoint
  sub_endpoint,         // the bridge's SUB endpoint
  update_endpoint,      // the updater's feed
  update_target,        // the file an installation replaces and relaunches
  update_pubkey,        // the key the updater trusts
  ca_file,              // trust anchors of the updater and the HTTP plug-in
  sentry_dsn,           // the crash-report service
  web_certificate,      // a certificate the web views trust for the loopback hosts
  crash,                // the kind of crash to force (app/forced_crash.hpp)
  update_check_period,  // the page's periodic update check, in milliseconds (App::page_api_script)
};

// The replacement value, also when it was given but empty; in the release program always
// nothing.
std::optional<std::string> override_value(Hook hook);

// A start-up step the test program can make fail.
enum class Step {
  bridge_create,  // creating the bridge
  context,        // the context thread
  window_config,  // finding the window entry
  setup,          // the setup hook
  build,          // building the application
};

// The failure text when the test program was asked to fail at this step; otherwise (and in the
// release program always) nothing.
std::optional<std::string> forced_failure(Step step);

}  // namespace shell::test_hooks
