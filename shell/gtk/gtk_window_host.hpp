#pragma once

#include "shell/core/window_host.hpp"

namespace shell::gtk {

class GtkBackend;

// The windows, web views and monitors of the GTK back-end, as the window and web-view commands
// read them. GDK works in logical pixels; answers are physical (times the scale factor).
class GtkWindowHost final : public WindowHost {
 public:
  explicit GtkWindowHost(GtkBackend* backend) : backend_(backend) {}

  std::vector<std::string> window_labels() const override;
  std::optional<WindowInfo> window(std::string_view label) const override;
  std::optional<MonitorInfo> window_monitor(std::string_view label) const override;
  std::vector<MonitorInfo> monitors() const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  std::optional<MonitorInfo> monitor_at(double x, double y) const override;
  std::optional<PhysicalPosition> cursor_position() const override;
  std::expected<void, std::string> toggle_maximize(std::string_view label) override;
  std::vector<WebViewInfo> webviews() const override;
  std::expected<void, std::string> toggle_devtools(std::string_view webview_label) override;

 private:
  GtkBackend* backend_;
};

}  // namespace shell::gtk
