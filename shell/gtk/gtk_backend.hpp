#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/gtk/gtk_menu_host.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_tray_host.hpp"
#include "shell/gtk/gtk_window_host.hpp"
#include "shell/gtk/main_loop_queue.hpp"

namespace shell::gtk {

struct ChildView {
  std::string label;
  std::string window_label;
  WebKitWebView* view = nullptr;
  double x = 0, y = 0, width = 0, height = 0;
  std::string url;  // what it was created with; shown again when its web process dies
  // Its window's page started over after the page's web process died: hidden, and handed to
  // the new page when it asks for a child web view of this label again.
  bool orphaned = false;
};

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;  // vertical box: the menu bar, if any, then the overlay
  GtkWidget* overlay = nullptr;
  WebKitWebView* view = nullptr;
  std::string start_url;  // the page starts over here when its web process dies
  NavigationHandler navigation;
  std::shared_ptr<DownloadHandler> download;
};

// Which registered web view a WebKitWebView is.
struct ViewInfo {
  std::string label;
  std::string window_label;
  bool child = false;
  // The origin of the page last seen sending a command, and its URL: the URL is compared on
  // every message, parsed only when it changed.
  std::string caller_url{};
  std::string caller_origin{};
  // When its web process last died and how long the reload after that waited (microseconds of
  // the monotonic clock; milliseconds).
  gint64 process_ended_at = 0;
  guint reload_delay_ms = 0;
};

// The runtime's state on the main loop: the web context, the windows and every web view.
class GtkBackend final : public Backend,
                         public plugins::TrayPlatform,
                         public std::enable_shared_from_this<GtkBackend> {
 public:
  // The one runtime of the process, once built.
  static GtkBackend*& current();

  App* app = nullptr;
  WebKitWebContext* context = nullptr;
  bool automation = false;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<ChildView>, std::less<>> children;
  std::map<WebKitWebView*, ViewInfo> views;

  void post(std::function<void()> task) override { queue_.post(std::move(task)); }

  WebKitWebView* find_view(std::string_view label);
  bool evaluate_script(std::string_view webview_label, std::string script,
                       std::function<void()> done) override;

  // The main web view of a window carries the command channel; a child web view does not.
  WebKitWebView* make_view(bool main_view);

  std::expected<void, std::string> create_child_webview(const ChildWebViewSpec& spec) override;
  std::expected<void, std::string> set_child_webview_size(std::string_view label, double width,
                                                          double height) override;
  std::expected<void, std::string> focus_child_webview(std::string_view label) override;
  std::expected<void, std::string> set_child_webview_visible(std::string_view label,
                                                             bool visible) override;
  std::expected<void, std::string> close_child_webview(std::string_view label) override;

  WindowHost* window_host() override { return &window_host_; }
  MenuHost* menu_host() override { return &menu_host_; }
  plugins::TrayHost* tray_host() override { return &tray_host_; }

  std::expected<void, std::string> open_window(const WindowConfig& entry,
                                               NavigationHandler navigation,
                                               std::shared_ptr<DownloadHandler> download);

 private:
  std::expected<void, std::string> adopt_child_webview(ChildView& child,
                                                       const ChildWebViewSpec& spec);
  WebKitSettings* make_settings();
  WebKitUserContentManager* make_content_manager(bool with_channel);

  MainLoopQueue queue_;
  GtkWindowHost window_host_{this};
  GtkMenuHost menu_host_{this};
  GtkTrayHost tray_host_;
};

}  // namespace shell::gtk
