#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

// A child web view only shows https pages (and the development server in development builds).
bool child_may_open(std::string_view uri);

// Navigation, download, context-menu and new-window decisions for `view`.
void connect_view_policies(WebKitWebView* view, GtkBackend* backend);

// Downloads the engine starts, which go ahead only when the window's download handler agrees.
void connect_download_policy(GtkBackend* backend);

}  // namespace shell::gtk
