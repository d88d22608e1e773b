#pragma once
// "plugin:app|…": the application's name, identifier and version, our layer's version, the
// kind of bundle it runs from, and page listeners for the app plug-in's own events.

#include <memory>

#include "shell/core/plugin.hpp"

namespace shell::plugins {

std::unique_ptr<Plugin> app_plugin();

}  // namespace shell::plugins
