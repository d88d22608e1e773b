/*
 * Opens top-level windows, each holding a main web view, and tears down their state when they go.
 * open_window builds the window from a WindowConfig, records it in windows and views under its
 * label and starts the load. on_window_destroy later removes the window, its child views and their
 * records, and quits the GTK main loop once no window is left. WindowBuilder collects a config and
 * handlers and passes them to the running back-end's open_window.
 */
#include "shell/core/format.hpp"
#include "shell/gtk/app_scheme.hpp"
#include "shell/gtk/child_web_views.hpp"
#include "shell/gtk/development_build.hpp"
#include "shell/gtk/file_drop_guard.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {

namespace {

void on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  for (auto it = self->windows.begin(); it != self->windows.end(); ++it) {
    if (it->second->window != widget) continue;
    // Every child view placed in this window is dropped from views, forgotten by the app and
    // erased, the iterator moving on through erase's return value.
    for (auto c = self->children.begin(); c != self->children.end();) {
      if (c->second->window_label == it->first) {
        self->views.erase(c->second->view);
        self->app->forget_webview(c->first);
        c = self->children.erase(c);
      } else {
        ++c;
      }
    }
    self->views.erase(it->second->view);
    self->app->forget_webview(it->first);
    self->windows.erase(it);
    break;
  }
  // Closing the last window ends the program; a destroyed widget that matched no window still
  // triggers this check.
  if (self->windows.empty()) gtk_main_quit();
}

void on_main_view_close(WebKitWebView* view, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  for (auto& [label, window] : self->windows) {
    if (window->view == view) {
      // Destroying the window runs on_window_destroy, which clears the records.
      gtk_widget_destroy(window->window);
      return;
    }
  }
}

}  // namespace

std::expected<void, std::string> GtkBackend::open_window(
    const WindowConfig& entry, NavigationHandler navigation,
    std::shared_ptr<DownloadHandler> download) {
  // Labels are shared between windows and child views, so a label used by either is refused.
  if (windows.contains(entry.label) || children.contains(entry.label))
    return std::unexpected(format("a window with label `{}` already exists", entry.label));
  std::string url = entry.url;
  // In a development build with a dev URL, the configured URL is ignored; otherwise a URL without
  // a scheme separator, such as index.html, is served through the app scheme.
  if (kDevelopment && app->config().build.dev_url) {
    url = app->config().build.dev_url->href();
  } else if (url.find("://") == std::string::npos) {
    url = app_url(url);
  }

  auto entry_state = std::make_unique<WindowEntry>();
  entry_state->label = entry.label;
  entry_state->start_url = url;
  entry_state->navigation = std::move(navigation);
  entry_state->download = std::move(download);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), entry.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(entry.width),
                              static_cast<int>(entry.height));
  GdkGeometry geometry{};
  int hints = 0;
  // Only the limits given are set; a missing minimum counts as 0.
  if (entry.min_width || entry.min_height) {
    geometry.min_width = static_cast<int>(entry.min_width.value_or(0));
    geometry.min_height = static_cast<int>(entry.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (entry.max_width || entry.max_height) {
    // A missing maximum is taken as G_MAXSHORT, so setting only max_width leaves the height
    // effectively unbounded.
    geometry.max_width = static_cast<int>(entry.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(entry.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints)
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(GTK_WINDOW(window), entry.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), entry.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), entry.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), entry.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), entry.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), entry.focus);
  if (entry.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (entry.x && entry.y)
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(*entry.x), static_cast<int>(*entry.y));
  if (entry.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (entry.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

  // A menu bar the page sets goes above the overlay in this box; the web view never moves to
  // another parent.
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), content);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_box_pack_end(GTK_BOX(content), overlay, TRUE, TRUE, 0);
  connect_child_positions(overlay, this);
  WebKitWebView* view = make_view(true);
  if (!entry.drag_drop_enabled) refuse_external_file_drops(view);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  // A page's window.close() on the main view destroys the whole window.
  g_signal_connect(view, "close", G_CALLBACK(on_main_view_close), this);

  entry_state->window = window;
  entry_state->content = content;
  entry_state->overlay = overlay;
  entry_state->view = view;
  // Both labels in the main view's ViewInfo are the window's label; the view is not a child.
  views[view] = ViewInfo{entry.label, entry.label, false};
  windows.emplace(entry.label, std::move(entry_state));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);

  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show(content);
  gtk_widget_show(overlay);
  gtk_widget_show(GTK_WIDGET(view));
  // The window appears only when visible is set; its contents are shown either way.
  if (entry.visible) gtk_widget_show(window);
  return {};
}

std::expected<WindowBuilder, std::string> WindowBuilder::from_config(App& app,
                                                                     const WindowConfig& entry) {
  // Only an empty label is refused here; a duplicate is caught when the window is built.
  if (entry.label.empty()) return std::unexpected(std::string("window label is empty"));
  WindowBuilder builder;
  builder.app_ = &app;
  builder.entry_ = entry;
  return builder;
}

WindowBuilder& WindowBuilder::on_navigation(NavigationHandler handler) {
  navigation_ = std::move(handler);
  return *this;
}

WindowBuilder& WindowBuilder::on_download(std::shared_ptr<DownloadHandler> handler) {
  download_ = std::move(handler);
  return *this;
}

std::expected<void, std::string> WindowBuilder::build() {
  auto* backend = GtkBackend::current();
  // A builder made for another App, or used before the GTK runtime starts, fails instead of
  // opening a window.
  if (!backend || backend->app != app_)
    return std::unexpected(std::string("the GTK runtime is not running"));
  return backend->open_window(entry_, std::move(navigation_), std::move(download_));
}

}  // namespace shell::gtk
