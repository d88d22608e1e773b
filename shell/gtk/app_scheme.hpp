#pragma once

#include <string>
#include <string_view>

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

// The address of `path` under the app-content scheme.
std::string app_url(std::string_view path);

// Serves the embedded assets under the app-content scheme, a secure context, to the main web
// views of `backend`.
void register_app_scheme(GtkBackend* backend);

}  // namespace shell::gtk
