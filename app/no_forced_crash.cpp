// The release and demo programs never crash on purpose.

#include <utility>

#include "app/forced_crash.hpp"

namespace zorvane_ui {

shell::CommandHandler with_forced_crash(shell::CommandHandler handler,
                                        std::shared_ptr<state::AppState>) {
  return handler;
}

}  // namespace zorvane_ui
