#pragma once
// Which frame asks for a script dialog. WebKit tells the UI process nothing about the frame of a
// dialog, so in a child web view every frame announces its own origin just before its page's
// alert, confirm or prompt asks, and takes it back when the call returns. The origin is read and
// sent from a script world of ours, which no page can reach; a page can only set it going, and
// only for its own frame. A dialog that comes unannounced went around the wrappers (a frame the
// engine gave no user script).
//
// This relies on a view's frames sharing one web process, so that an announcement and the dialog
// after it reach us in the order they were made (WebKit's site isolation is off).

#include <webkit2/webkit2.h>

#include <string>

namespace shell::gtk {

void announce_dialog_origins(WebKitWebView* view);

// The origin of the frame whose dialog call is under way, or nullptr when none announced one.
const std::string* announced_dialog_origin(WebKitWebView* view);

}  // namespace shell::gtk
