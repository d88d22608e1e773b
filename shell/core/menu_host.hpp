#pragma once
// Menus as the platform draws them: a snapshot of the page's menu tree, shown as a pop-up menu
// or as a window's menu bar. Clicks on the page's own items come back by item id; predefined
// items (copy, paste, minimise, …) act in the platform without the page.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class MenuKind { menu, submenu, item, check, icon, predefined };

struct MenuIcon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct MenuNode {
  MenuKind kind = MenuKind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;  // "CmdOrCtrl+Shift+K" style
  std::string predefined;                  // which predefined item ("Copy", "Separator", …)
  std::optional<MenuIcon> icon;
  std::vector<MenuNode> children;  // of a menu or submenu
};

// Called on the main loop with the id of the item the user chose.
using MenuActivation = std::function<void(const std::string& item_id)>;

// Implemented by the platform back-end; every call runs on the main loop.
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Shows `menu` over the window, at the pointer or at `at` (logical pixels in the window).
  virtual std::expected<void, std::string> popup(std::string_view window_label,
                                                 const MenuNode& menu,
                                                 std::optional<std::pair<double, double>> at,
                                                 MenuActivation on_activate) = 0;
  // Puts `menu` above the window's content as its menu bar, replacing an earlier one.
  virtual std::expected<void, std::string> set_window_menu(std::string_view window_label,
                                                           const MenuNode& menu,
                                                           MenuActivation on_activate) = 0;
};

}  // namespace shell
