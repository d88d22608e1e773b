#pragma once

#include <webkit2/webkit2.h>

namespace shell::gtk {

class GtkBackend;

// The script world of the command channel: its bootstrap, its message handler and the script
// that delivers messages to the page live there, out of reach of every page script.
inline constexpr char kChannelWorld[] = "zorui-channel";

// Injects the channel's two halves into the top frame of the application's own pages only: the
// bootstrap into the channel's world, the page API into the page's world.
void add_channel_scripts(WebKitUserContentManager* ucm, GtkBackend* backend);

// Carries the bootstrap's "zorui" messages from `view` to the app's command handling and their
// answers back, in order, through the main-loop queue; forgets the page's listeners whenever
// the main frame commits a new document.
void attach_command_channel(WebKitUserContentManager* ucm, WebKitWebView* view);

}  // namespace shell::gtk
