#pragma once

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Hides the toolbar of WebKit's built-in PDF viewer in every frame of the view and moves the
// document up into its place: its Save and Print lead nowhere in this client, and the viewer
// ignores the "#toolbar=0" fragment.
void add_pdf_viewer_style(WebKitUserContentManager* ucm);

}  // namespace shell::gtk
