#pragma once
// Crashes on purpose, so that the suites can check what crash reporting makes of each kind. Two
// implementations: forced_crash.cpp, linked into the test program only, and no_forced_crash.cpp
// for the others (shell/core/test_hooks.hpp).

#include <memory>

#include "app/state/app_state.hpp"
#include "shell/core/app.hpp"

namespace zorvane_ui {

// The command handler, which in the test program crashes the way a test asks once the page is
// up: at its first command, when the web engine has set up its own signal handling too (at the
// first get_ipc_state for "inline-fatal"). Kinds: "null-write", "overflow-main",
// "overflow-thread", "overflow-library-thread", "abort", "sigbus", "exception", "inline-fatal";
// anything else does nothing. In the other programs, the handler as it is.
shell::CommandHandler with_forced_crash(shell::CommandHandler handler,
                                        std::shared_ptr<state::AppState> app_state);

}  // namespace zorvane_ui
