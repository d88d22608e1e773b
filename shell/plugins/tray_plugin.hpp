#pragma once
// "plugin:tray|…": tray icons the page makes, each with an image, a tooltip, a title and one of
// the page's menus, which a click on the icon pops up. Icons belong to the application and are
// found again by their id; each also has an id in the resource table of the web view that made
// or found it.

#include <memory>

#include "shell/core/plugin.hpp"

namespace shell::plugins {

std::unique_ptr<Plugin> tray_plugin();

}  // namespace shell::plugins
