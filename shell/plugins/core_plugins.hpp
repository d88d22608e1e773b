#pragma once
// The framework's own plug-ins behind the "plugin:app|…", "plugin:event|…", "plugin:webview|…"
// keys, and the remaining granted core plug-ins ("window", "image", "menu", "path",
// "resources", "tray"), whose commands this platform does not offer: they answer
// "Command {} is not supported here".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// The text for a granted command that this platform does not offer.
std::string not_supported_text(std::string_view key);

// A plug-in whose every command answers `not_supported_text`.
std::unique_ptr<Plugin> unsupported_plugin(std::string name);

// In the order the builder adds them after the program's own plug-ins.
std::vector<std::unique_ptr<Plugin>> core_plugins();

}  // namespace shell::plugins
