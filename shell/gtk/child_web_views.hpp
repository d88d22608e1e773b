#pragma once

#include <gtk/gtk.h>

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

// Places the child web views over a window's main web view at their own position and size.
void connect_child_positions(GtkWidget* overlay, GtkBackend* backend);

}  // namespace shell::gtk
