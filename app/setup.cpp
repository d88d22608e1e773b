#include "app/setup.hpp"

#include <cstdio>

#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"

namespace zorvane_ui {

namespace {
// The app-content scheme and its host form (used by a Windows back-end).
constexpr std::string_view kAppScheme = "zorui";
constexpr std::string_view kAppHost = "zorui.localhost";
}  // namespace

std::expected<void, std::string> setup_app(shell::App& app,
                                           std::shared_ptr<zmq_bridge::BridgeCell> bridge) {
  {
    auto guard = bridge->lock();  // broken: fatal
    shell::AppHandle handle = app.handle();
    auto started = guard->start(std::move(handle));
    // Thrown while the guard is held, so the bridge mutex stays broken.
    if (!started)
      throw shell::FatalError(
          shell::format("Failed to start ZMQ bridge: {}", debug_quoted(started.error())));
  }

  const auto& windows = app.config().app.windows;
  if (windows.empty()) throw shell::FatalError("no window config");

  auto window = shell::gtk::WindowBuilder::from_config(app, windows.front());
  if (!window) return std::unexpected(window.error());
  window->on_navigation(navigation_filter);
  window->on_download(std::make_shared<shell::gtk::DownloadHandler>(download_filter));
  auto built = window->build();
  if (!built) return std::unexpected(built.error());
  return {};
}

bool navigation_filter(const shell::Url& url) {
  if (url.scheme() == kAppScheme) return true;
  const std::string& host = url.host();
  if (host.empty()) return false;
  return host == kAppHost || host == "localhost";
}

bool download_filter(std::string_view /*webview_label*/, shell::gtk::DownloadEvent& event) {
  return event.kind == shell::gtk::DownloadEvent::Kind::finished;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace zorvane_ui
