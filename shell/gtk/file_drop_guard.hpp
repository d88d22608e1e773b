#pragma once
// Refuses files dragged onto a web view from another application; drags inside the page and the
// web view's own drag handling stay as they are.

#include <webkit2/webkit2.h>

namespace shell::gtk {

void refuse_external_file_drops(WebKitWebView* view);

}  // namespace shell::gtk
