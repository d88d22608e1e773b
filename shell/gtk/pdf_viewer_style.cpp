#include "shell/gtk/pdf_viewer_style.hpp"

namespace shell::gtk {

void add_pdf_viewer_style(WebKitUserContentManager* ucm) {
  // Only the viewer's own pages, so no page of ours or of the web sees this sheet.
  static const char* const kViewerPages[] = {"webkit-pdfjs-viewer://*/*", nullptr};
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
      "#toolbarContainer { display: none !important; }\n"
      "#viewerContainer { top: 0 !important; }\n",
      WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, kViewerPages, nullptr);
  webkit_user_content_manager_add_style_sheet(ucm, sheet);
  webkit_user_style_sheet_unref(sheet);
}

}  // namespace shell::gtk
