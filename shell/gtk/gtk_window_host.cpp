/*
 * Answers the window commands' questions about windows, web views, monitors and the pointer by
 * reading GTK and GDK directly, and carries out the two toggles. Windows are found by label in the
 * back-end's windows map and child web views in its children map, while each main web view is
 * reported under its window's label. GDK's logical coordinates pass through physical() and
 * physical_size(), which multiply by the scale factor of the widget or monitor concerned.
 */
#include "shell/gtk/gtk_window_host.hpp"

#include <gtk/gtk.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "shell/core/format.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

namespace {

// Widened to 64 bits before multiplying: (10, 20) at scale 2 becomes (20, 40).
PhysicalPosition physical(int x, int y, int scale) {
  return {static_cast<std::int64_t>(x) * scale, static_cast<std::int64_t>(y) * scale};
}

// A negative extent counts as 0, so -5 x 30 at scale 2 becomes 0 x 60 instead of wrapping round in
// the unsigned result.
PhysicalSize physical_size(int width, int height, int scale) {
  return {static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(scale),
          static_cast<std::uint64_t>(std::max(height, 0)) * static_cast<std::uint64_t>(scale)};
}

// Whole area and work area (what panels leave free) are both scaled by the monitor's own factor;
// the name stays empty when GDK reports no model.
MonitorInfo monitor_info(GdkMonitor* monitor) {
  MonitorInfo out;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  if (const char* model = gdk_monitor_get_model(monitor)) out.name = model;
  out.position = physical(geometry.x, geometry.y, scale);
  out.size = physical_size(geometry.width, geometry.height, scale);
  out.work_position = physical(work.x, work.y, scale);
  out.work_size = physical_size(work.width, work.height, scale);
  out.scale_factor = scale;
  return out;
}

// Half-open: a point on a shared edge at x = 1920 belongs to the monitor that starts there, not to
// the one that ends there.
bool contains(const MonitorInfo& m, double x, double y) {
  return x >= static_cast<double>(m.position.x) && y >= static_cast<double>(m.position.y) &&
         x < static_cast<double>(m.position.x) + static_cast<double>(m.size.width) &&
         y < static_cast<double>(m.position.y) + static_cast<double>(m.size.height);
}

// Dark when the settings ask applications for it or the theme's name says so ("Adwaita-dark",
// "Adwaita:dark").
Theme theme_of(GtkWidget* widget) {
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_widget_get_settings(widget), "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark;
  if (name) {
    gchar* lower = g_ascii_strdown(name, -1);
    // Lower-cased first, so "Adwaita-Dark" counts as dark too.
    dark = dark || g_str_has_suffix(lower, "-dark") || g_str_has_suffix(lower, ":dark");
    g_free(lower);
    g_free(name);
  }
  return dark ? Theme::dark : Theme::light;
}

}  // namespace

std::vector<std::string> GtkWindowHost::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, entry] : backend_->windows) out.push_back(label);
  return out;
}

std::optional<WindowInfo> GtkWindowHost::window(std::string_view label) const {
  auto it = backend_->windows.find(label);
  if (it == backend_->windows.end()) return std::nullopt;
  GtkWidget* widget = it->second->window;
  GtkWindow* window = GTK_WINDOW(widget);
  // An unrealised window has no GdkWindow, so its state is empty and always-on-top, fullscreen and
  // minimised all read false.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};

  WindowInfo out;
  if (const char* title = gtk_window_get_title(window)) out.title = title;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  // The screen origin of the content once realised; before that, the position GTK last requested.
  if (gdk) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(window, &x, &y);
  }
  out.inner_position = physical(x, y, scale);
  out.inner_size = physical_size(width, height, scale);
  // Without a GdkWindow the frame is taken to be the content rectangle itself.
  GdkRectangle frame{x, y, width, height};
  if (gdk) gdk_window_get_frame_extents(gdk, &frame);
  out.outer_position = physical(frame.x, frame.y, scale);
  out.outer_size = physical_size(frame.width, frame.height, scale);
  out.scale_factor = scale;
  out.theme = theme_of(widget);
  out.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
  out.closable = gtk_window_get_deletable(window);
  out.decorated = gtk_window_get_decorated(window);
  out.enabled = gtk_widget_is_sensitive(widget);
  out.focused = gtk_window_is_active(window);
  out.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  out.resizable = gtk_window_get_resizable(window);
  // GTK maximises only what can be resized; every normal window can be minimised.
  out.maximizable = out.resizable;
  out.minimizable = gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL;
  out.maximized = gtk_window_is_maximized(window);
  out.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  out.visible = gtk_widget_get_visible(widget);
  return out;
}

std::optional<MonitorInfo> GtkWindowHost::window_monitor(std::string_view label) const {
  auto it = backend_->windows.find(label);
  if (it == backend_->windows.end()) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(it->second->window);
  // No GdkWindow yet means no monitor can be named for the window.
  if (!gdk) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return std::nullopt;
  return monitor_info(monitor);
}

std::vector<MonitorInfo> GtkWindowHost::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
      out.push_back(monitor_info(monitor));
  }
  return out;
}

std::optional<MonitorInfo> GtkWindowHost::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // A display without a primary monitor set (a bare X server) has its first one in that role.
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return monitor_info(monitor);
}

std::optional<MonitorInfo> GtkWindowHost::monitor_at(double x, double y) const {
  // The first monitor, in display order, whose rectangle holds the point; a point outside every
  // monitor gives none.
  for (const auto& monitor : monitors()) {
    if (contains(monitor, x, y)) return monitor;
  }
  return std::nullopt;
}

std::optional<PhysicalPosition> GtkWindowHost::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // Scaled by the monitor under the pointer, or left as it is when no monitor is found there.
  const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return physical(x, y, scale);
}

std::expected<void, std::string> GtkWindowHost::toggle_maximize(std::string_view label) {
  auto it = backend_->windows.find(label);
  // An unknown label is an error here, whereas the queries answer one with nothing.
  if (it == backend_->windows.end()) return std::unexpected(format("window not found: {}", label));
  GtkWindow* window = GTK_WINDOW(it->second->window);
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
  return {};
}

std::vector<WebViewInfo> GtkWindowHost::webviews() const {
  // Where a widget's top-left corner lies in its window's content area (a menu bar moves the
  // web view down).
  auto offset = [](GtkWidget* widget, GtkWidget* window) {
    int x = 0, y = 0;
    // A failed translation (a widget not realised, or not inside that window) counts as no offset.
    if (!gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y)) x = y = 0;
    return std::pair(x, y);
  };
  std::vector<WebViewInfo> out;
  // Each main view is listed with its window's label as both web-view and window label, placed at
  // its offset in the window's content.
  for (const auto& [label, entry] : backend_->windows) {
    const int scale = gtk_widget_get_scale_factor(entry->window);
    GtkAllocation area{};
    gtk_widget_get_allocation(GTK_WIDGET(entry->view), &area);
    auto [x, y] = offset(GTK_WIDGET(entry->view), entry->window);
    out.push_back(
        {label, label, physical(x, y, scale), physical_size(area.width, area.height, scale)});
  }
  // A child's x and y are relative to the window's overlay: with the overlay 30 pixels down, a
  // child at (10.5, 5) at scale 2 lies at (21, 70). A child whose window is missing is reported
  // unscaled at its own coordinates.
  for (const auto& [label, child] : backend_->children) {
    auto window = backend_->windows.find(child->window_label);
    int scale = 1, x = 0, y = 0;
    if (window != backend_->windows.end()) {
      scale = gtk_widget_get_scale_factor(window->second->window);
      std::tie(x, y) = offset(window->second->overlay, window->second->window);
    }
    out.push_back({label,
                   child->window_label,
                   {static_cast<std::int64_t>(std::lround((x + child->x) * scale)),
                    static_cast<std::int64_t>(std::lround((y + child->y) * scale))},
                   {static_cast<std::uint64_t>(std::llround(child->width * scale)),
                    static_cast<std::uint64_t>(std::llround(child->height * scale))}});
  }
  return out;
}

std::expected<void, std::string> GtkWindowHost::toggle_devtools(std::string_view webview_label) {
  WebKitWebView* view = backend_->find_view(webview_label);
  if (!view) return std::unexpected(format("webview not found: {}", webview_label));
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // The inspector has a web view only while it is open, so an open one is closed and a closed one
  // is shown.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return {};
}

}  // namespace shell::gtk
