/*
 * Manages web views laid over a window's main web view: each ChildView is kept in the backend's
 * children by label, its WebKitWebView in views marked as a child, and the overlay asks
 * on_child_position where to place it. Creating, adopting, resizing, focusing, showing and closing
 * all find the child by label and fail with a text when it is missing. Size doubles as visibility:
 * a view is shown only while both width and height are positive.
 */
#include "shell/gtk/child_web_views.hpp"

#include "shell/core/format.hpp"
#include "shell/gtk/web_view_policies.hpp"

namespace shell::gtk {

namespace {

// Searches the children for the widget and copies its stored geometry, truncating each double to
// int; FALSE for any other widget, such as the main view, leaves the overlay's default placement.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                           gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  for (const auto& [label, child] : self->children) {
    if (GTK_WIDGET(child->view) != widget) continue;
    allocation->x = static_cast<int>(child->x);
    allocation->y = static_cast<int>(child->y);
    allocation->width = static_cast<int>(child->width);
    allocation->height = static_cast<int>(child->height);
    return TRUE;
  }
  return FALSE;
}

// The page in a child asking to close removes the child like an explicit close; the result is
// discarded because the view is always found by then or already gone.
void on_child_close(WebKitWebView* view, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  auto found = self->views.find(view);
  if (found != self->views.end()) (void)self->close_child_webview(found->second.label);
}

}  // namespace

void connect_child_positions(GtkWidget* overlay, GtkBackend* backend) {
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), backend);
}

std::expected<void, std::string> GtkBackend::create_child_webview(const ChildWebViewSpec& spec) {
  auto window = windows.find(spec.window_label);
  if (window == windows.end())
    return std::unexpected(format("window not found: {}", spec.window_label));
  // A child left orphaned with the same label and window is taken back rather than refused as a
  // duplicate; its URL still has to pass child_may_open.
  if (auto orphan = children.find(spec.label); orphan != children.end() &&
                                               orphan->second->orphaned &&
                                               orphan->second->window_label == spec.window_label) {
    if (!child_may_open(spec.url)) return std::unexpected(format("URL not allowed: {}", spec.url));
    return adopt_child_webview(*orphan->second, spec);
  }
  // Labels are unique across windows and child web views together.
  if (windows.contains(spec.label) || children.contains(spec.label))
    return std::unexpected(format("a webview with label `{}` already exists", spec.label));
  if (!child_may_open(spec.url)) return std::unexpected(format("URL not allowed: {}", spec.url));
  auto child = std::make_unique<ChildView>();
  child->label = spec.label;
  child->window_label = spec.window_label;
  child->x = spec.x;
  child->y = spec.y;
  child->width = spec.width;
  child->height = spec.height;
  child->url = spec.url;
  child->view = make_view(false);
  // Recorded with the child flag set, which keeps the view from serving app assets and from
  // sending commands.
  views[child->view] = ViewInfo{spec.label, spec.window_label, true};
  g_signal_connect(child->view, "close", G_CALLBACK(on_child_close), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(window->second->overlay), GTK_WIDGET(child->view));
  // A spec with a zero width or height creates the view hidden but still loads its page.
  gtk_widget_set_visible(GTK_WIDGET(child->view), spec.width > 0 && spec.height > 0);
  webkit_web_view_load_uri(child->view, spec.url.c_str());
  children.emplace(spec.label, std::move(child));
  return {};
}

// The page that made this child web view started over (its web process died) and asks for it
// again: it gets the one it had, with what was typed in it, unless it now wants another URL.
std::expected<void, std::string> GtkBackend::adopt_child_webview(ChildView& child,
                                                                 const ChildWebViewSpec& spec) {
  child.orphaned = false;
  child.x = spec.x;
  child.y = spec.y;
  child.width = spec.width;
  child.height = spec.height;
  // Only a different URL reloads, so an adopted view keeps its page and its typed state when the
  // URL is the same.
  if (spec.url != child.url) {
    child.url = spec.url;
    webkit_web_view_load_uri(child.view, spec.url.c_str());
  }
  GtkWidget* widget = GTK_WIDGET(child.view);
  gtk_widget_set_visible(widget, spec.width > 0 && spec.height > 0);
  // Queues a resize so the overlay asks on_child_position again and picks up the new position and
  // size.
  gtk_widget_queue_resize(widget);
  return {};
}

std::expected<void, std::string> GtkBackend::set_child_webview_size(std::string_view label,
                                                                    double width, double height) {
  auto it = children.find(label);
  if (it == children.end()) return std::unexpected(format("webview not found: {}", label));
  it->second->width = width;
  it->second->height = height;
  GtkWidget* widget = GTK_WIDGET(it->second->view);
  // 0 × 0 hides the view; its page stays alive.
  gtk_widget_set_visible(widget, width > 0 && height > 0);
  gtk_widget_queue_resize(widget);
  return {};
}

std::expected<void, std::string> GtkBackend::focus_child_webview(std::string_view label) {
  auto it = children.find(label);
  if (it == children.end()) return std::unexpected(format("webview not found: {}", label));
  gtk_widget_grab_focus(GTK_WIDGET(it->second->view));
  return {};
}

std::expected<void, std::string> GtkBackend::set_child_webview_visible(std::string_view label,
                                                                       bool visible) {
  auto it = children.find(label);
  if (it == children.end()) return std::unexpected(format("webview not found: {}", label));
  // A view with a zero side stays hidden even when asked to show: width 0 with visible true gives
  // hidden.
  const bool sized = it->second->width > 0 && it->second->height > 0;
  gtk_widget_set_visible(GTK_WIDGET(it->second->view), visible && sized);
  return {};
}

std::expected<void, std::string> GtkBackend::close_child_webview(std::string_view label) {
  auto it = children.find(label);
  if (it == children.end()) return std::unexpected(format("webview not found: {}", label));
  // The ChildView is moved out before the map entry is erased, so it lives until the widget is
  // destroyed; the maps and the app drop the label before that.
  auto child = std::move(it->second);
  children.erase(it);
  views.erase(child->view);
  app->forget_webview(child->label);
  gtk_widget_destroy(GTK_WIDGET(child->view));
  return {};
}

}  // namespace shell::gtk
