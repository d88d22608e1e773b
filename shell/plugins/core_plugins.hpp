#pragma once
// The framework's own plug-ins behind the "plugin:app|…", "plugin:event|…", "plugin:webview|…",
// "plugin:window|…", "plugin:image|…", "plugin:resources|…", "plugin:path|…", "plugin:menu|…"
// and "plugin:tray|…" keys. A granted command this platform does not offer answers "Command {}
// is not supported here".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// The text for a granted command that this platform does not offer.
std::string not_supported_text(std::string_view key);

// In the order the builder adds them after the program's own plug-ins.
std::vector<std::unique_ptr<Plugin>> core_plugins();

}  // namespace shell::plugins
