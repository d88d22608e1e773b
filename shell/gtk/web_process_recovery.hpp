#pragma once
// A web view whose web process died keeps its last picture and takes no input: it is reported
// and loaded again, so the window works again.

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

void connect_web_process_recovery(WebKitWebView* view, GtkBackend* backend);

}  // namespace shell::gtk
