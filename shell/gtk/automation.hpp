#pragma once

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

// Test builds only: lets WebDriver drive the main web view when the process was started for it.
void allow_automation_when_asked(GtkBackend* backend);

}  // namespace shell::gtk
