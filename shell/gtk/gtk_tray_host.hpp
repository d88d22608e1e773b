#pragma once

#include <map>
#include <memory>
#include <string>

#include "shell/plugins/tray_host.hpp"

namespace shell::gtk {

// Tray icons as GTK 3's status icons: an XEmbed icon in the desktop's tray, where it has one.
// Without a tray the icons exist but show nowhere, as on any desktop without one.
class GtkTrayHost final : public plugins::TrayHost {
 public:
  GtkTrayHost();
  ~GtkTrayHost() override;
  GtkTrayHost(const GtkTrayHost&) = delete;
  GtkTrayHost& operator=(const GtkTrayHost&) = delete;

  void add(std::string_view id, plugins::TrayClick on_click) override;
  void remove(std::string_view id) override;
  void set_icon(std::string_view id, const plugins::ImageResource* image) override;
  void set_tooltip(std::string_view id, const std::optional<std::string>& tooltip) override;
  void set_title(std::string_view id, const std::optional<std::string>& title) override;
  void set_visible(std::string_view id, bool visible) override;

  struct Icon;

 private:
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;
};

}  // namespace shell::gtk
