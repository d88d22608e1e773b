#pragma once
// The test program's forced crashes: once the page is up, the program crashes the way a test
// asks (ZORVANE_TEST_CRASH), so the suites can check what crash reporting makes of each kind.

#include <memory>
#include <string_view>

#include "app/state/app_state.hpp"

namespace zorvane_ui {

// Kinds: "null-write", "overflow-main", "overflow-thread", "overflow-library-thread", "abort",
// "sigbus", "exception", "inline-fatal". Called on the main thread; anything else does nothing.
void force_crash(std::string_view kind, const std::shared_ptr<state::AppState>& app_state);

}  // namespace zorvane_ui
