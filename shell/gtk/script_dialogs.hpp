#pragma once
// Script dialogs (alert, confirm, prompt, before-unload). The app's own page never opens one,
// and one from a document it shows (an attachment, a frame) would speak in the app's name, so
// the main web view shows none. A child web view (`shows_dialogs`) shows its page's dialogs,
// each titled with the origin of the frame that asked, without ever taking the window away: a
// dialog is tied to its view, not modal, and goes when the view is hidden or closed; a hidden
// view's dialogs, and those of a page load that asked for too many, are answered as dismissed
// without being shown.

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

void connect_script_dialogs(WebKitWebView* view, GtkBackend* backend, bool shows_dialogs);

}  // namespace shell::gtk
