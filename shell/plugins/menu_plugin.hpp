#pragma once
// "plugin:menu|…": menus the page builds from items in its resource table, shown as a pop-up
// menu or as a window's menu bar. A click on one of the page's items calls the page callback
// given when the item was made, with the item's id.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/core/menu_host.hpp"
#include "shell/core/plugin.hpp"
#include "shell/core/resources.hpp"

namespace shell::plugins {

std::unique_ptr<Plugin> menu_plugin();

// A menu of the page's that another plug-in shows (a tray icon's menu). It stays alive while
// held, even once the page closes its id; each snapshot shows the tree as it is then, and a
// click is handled as in the page's other menus.
struct PageMenu {
  std::shared_ptr<Resource> tree;
  std::function<MenuNode()> snapshot;
  MenuActivation on_activate;
};

// The menu or submenu that `reference` ([rid, kind] or a bare rid) names in the resource table
// of `webview`, or the text saying why there is none.
std::expected<PageMenu, std::string> page_menu(App& app, std::string_view webview,
                                               const nlohmann::json& reference);

}  // namespace shell::plugins
