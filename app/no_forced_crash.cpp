// The release and demo programs never crash on purpose.

#include <utility>

#include "app/forced_crash.hpp"

namespace zorvane_ui {

shell::CommandHandler with_forced_crash(shell::CommandHandler handler,
                                        std::shared_ptr<state::AppState>) {
  return handler;
}

void forced_crash_after_reporter_spawn() {}

void forced_crash_at_exit() {}

}  // namespace zorvane_ui
