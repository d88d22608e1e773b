#pragma once

#include "shell/core/menu_host.hpp"

namespace shell::gtk {

class GtkBackend;

// Pop-up menus (GtkMenu) and menu bars (GtkMenuBar above a window's web view) from the page's
// menu trees; predefined items act on the window and its web view.
class GtkMenuHost final : public MenuHost {
 public:
  explicit GtkMenuHost(GtkBackend* backend) : backend_(backend) {}

  std::expected<void, std::string> popup(std::string_view window_label, const MenuNode& menu,
                                         std::optional<std::pair<double, double>> at,
                                         MenuActivation on_activate) override;
  std::expected<void, std::string> set_window_menu(std::string_view window_label,
                                                   const MenuNode& menu,
                                                   MenuActivation on_activate) override;

 private:
  GtkBackend* backend_;
};

}  // namespace shell::gtk
