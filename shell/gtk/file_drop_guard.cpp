/*
 * Vetoes drags onto a web view by answering drag-motion and drag-drop itself when
 * refuse_external_drop rejects the drag. Otherwise both handlers return FALSE, so the web view's
 * own drag handling runs unchanged.
 */
#include "shell/gtk/file_drop_guard.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "shell/core/drop_policy.hpp"

namespace shell::gtk {

namespace {

// Target names are copied into owned strings before the string_views are made over them, and an
// unnamed target counts as an empty text. GTK gives a source widget only for drags that start in
// this process.
bool refused(GdkDragContext* context) {
  std::vector<std::string> names;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    names.emplace_back(name ? name : "");
    g_free(name);
  }
  const std::vector<std::string_view> targets(names.begin(), names.end());
  return refuse_external_drop(gtk_drag_get_source_widget(context) != nullptr, targets, false);
}

// Connected before the web view's own class handlers run: TRUE ends the emission there.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!refused(context)) return FALSE;
  // A zero action tells the drag source that a drop here would not be accepted.
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!refused(context)) return FALSE;
  // Ends the drop as failed, without deleting anything at the source.
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

}  // namespace

void refuse_external_file_drops(WebKitWebView* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
}

}  // namespace shell::gtk
