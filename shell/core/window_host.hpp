#pragma once
// What the window, web-view and monitor commands read from the platform. Everything is in
// physical pixels (logical pixels times the scale factor); positions are on the virtual screen,
// a web view's position is relative to its window's content area.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct PhysicalPosition {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

struct PhysicalSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct MonitorInfo {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;  // the area not taken by panels
  PhysicalSize work_size;
  double scale_factor = 1;
};

enum class Theme { light, dark };

struct WindowInfo {
  std::string title;
  PhysicalPosition inner_position;  // the content area
  PhysicalSize inner_size;
  PhysicalPosition outer_position;  // the frame the window manager draws, when it draws one
  PhysicalSize outer_size;
  double scale_factor = 1;
  Theme theme = Theme::light;
  bool always_on_top = false;
  bool closable = true;
  bool decorated = true;
  bool enabled = true;
  bool focused = false;
  bool fullscreen = false;
  bool maximizable = true;
  bool maximized = false;
  bool minimizable = true;
  bool minimized = false;
  bool resizable = true;
  bool visible = false;
};

struct WebViewInfo {
  std::string label;
  std::string window_label;
  PhysicalPosition position;
  PhysicalSize size;
};

// Implemented by the platform back-end; every call runs on the main loop.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Labels of the open windows, in label order.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowInfo> window(std::string_view label) const = 0;
  // The monitor that holds most of the window, or none when it is on no monitor.
  virtual std::optional<MonitorInfo> window_monitor(std::string_view label) const = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  virtual std::optional<MonitorInfo> monitor_at(double x, double y) const = 0;
  virtual std::optional<PhysicalPosition> cursor_position() const = 0;
  virtual std::expected<void, std::string> toggle_maximize(std::string_view label) = 0;
  // Every web view: each window's own first, then the child web views, in label order.
  virtual std::vector<WebViewInfo> webviews() const = 0;
  virtual std::expected<void, std::string> toggle_devtools(std::string_view webview_label) = 0;
};

}  // namespace shell
