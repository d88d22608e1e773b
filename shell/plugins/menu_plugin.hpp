#pragma once
// "plugin:menu|…": menus the page builds from items in its resource table, shown as a pop-up
// menu or as a window's menu bar. A click on one of the page's items calls the page callback
// given when the item was made, with the item's id.

#include <memory>

#include "shell/core/plugin.hpp"

namespace shell::plugins {

std::unique_ptr<Plugin> menu_plugin();

}  // namespace shell::plugins
