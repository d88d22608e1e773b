#pragma once

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

// The test program only: lets WebDriver drive the main web view when the process was started
// for it (WEBKIT_INSPECTOR_SERVER set).
void allow_automation_when_asked(GtkBackend* backend);

}  // namespace shell::gtk
