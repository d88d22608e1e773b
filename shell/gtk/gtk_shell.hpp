#pragma once
// The GTK 3 + WebKitGTK back-end of our web-view layer: the event loop, windows with their main
// web view, child web views over them, the "zorui" app-content scheme, the script-message
// command channel and the navigation and download policies.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/app.hpp"
#include "shell/core/app_context.hpp"
#include "shell/core/navigation.hpp"
#include "shell/core/url.hpp"

namespace shell::gtk {

// The app-content scheme and the host its pages are served under.
inline constexpr std::string_view kAppScheme = "zorui";
inline constexpr std::string_view kAppHost = "localhost";

using shell::DownloadEvent;
using shell::DownloadHandler;
using shell::NavigationHandler;

// Opens a window (and its main web view) from a configuration entry.
class WindowBuilder {
 public:
  static std::expected<WindowBuilder, std::string> from_config(App& app, const WindowConfig& entry);

  WindowBuilder& on_navigation(NavigationHandler handler);
  // Replaces (and releases) an earlier download handler.
  WindowBuilder& on_download(std::shared_ptr<DownloadHandler> handler);
  // The window is open and registered under its label once this succeeds.
  std::expected<void, std::string> build();

 private:
  WindowBuilder() = default;
  App* app_ = nullptr;
  WindowConfig entry_;
  NavigationHandler navigation_;
  std::shared_ptr<DownloadHandler> download_;
};

// What a fatal error of the event loop (a failed setup hook) does: report and end the process.
using FatalExit = std::function<void(std::string_view message)>;

// The web process of a web view ended abnormally (the view is reloaded). `reason` is WebKit's:
// "crashed", "exceeded memory limit" or "terminated by API".
struct WebProcessEnd {
  std::string webview_label;
  std::string reason;
};
// Told on the main thread each time; crash reporting plugs in here without the shell knowing it.
// Set once at start-up, before the event loop runs.
using WebProcessEndHook = std::function<void(const WebProcessEnd& end)>;
void set_web_process_end_hook(WebProcessEndHook hook);

// Creates the runtime (GTK, the web context, the app-content scheme), adds the framework's own
// plug-ins after the program's, and initialises every plug-in in order.
std::expected<std::unique_ptr<App>, std::string> build(Builder builder, AppContext context);

// The last step of a normal exit, right before the process ends.
using LastStep = std::function<void()>;

// Ends the event loop when `signo` arrives (SIGTERM: a logout, a system shutdown) as if the last
// window had closed: the plug-ins get the exit event and `last_step` runs; the process then ends
// by that signal's default action rather than with code 0. The signal reaches the loop through
// GLib's signal source, so nothing runs inside a signal handler. Set before run().
void end_loop_on_signal(int signo);

// Runs the event loop on the calling thread (the main thread). The setup hook runs once when
// the loop is ready; when the last window has closed, the plug-ins get the exit event, then
// `last_step` runs and the process ends with code 0 (no destructor runs, so nothing waits for a
// background thread).
[[noreturn]] void run(std::unique_ptr<App> app, FatalExit fatal, LastStep last_step = {});

}  // namespace shell::gtk
