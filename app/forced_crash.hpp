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
// "overflow-thread", "overflow-library-thread", "abort", "sigbus", "exception", "inline-fatal",
// "signal-reset" (SIGSEGV reset to its default with signal(), sysv_signal(), bsd_signal() and
// sigset(), then a null write), "null-write-on-sigusr2" (a null write on the main thread each time
// SIGUSR2 arrives from then on), "forked-child" (a child forked without exec makes a null write;
// standard error says how it ended); anything else does nothing. In the other programs, the handler
// as it is.
shell::CommandHandler with_forced_crash(shell::CommandHandler handler,
                                        std::shared_ptr<state::AppState> app_state);

// Kind "after-reporter-spawn": a null write as soon as crash reporting has started its reporter,
// before the link to it is made. Nothing in the other programs.
void forced_crash_after_reporter_spawn();

// Kind "exit-path": a null write at the very end of a normal exit, after the run was ended.
// Nothing in the other programs.
void forced_crash_at_exit();

}  // namespace zorvane_ui
