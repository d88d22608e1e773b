#pragma once

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Carries the page's "zorui" script messages from `view` to the app's command handling and
// their answers back, in order, through the main-loop queue.
void attach_command_channel(WebKitUserContentManager* ucm, WebKitWebView* view);

}  // namespace shell::gtk
