#pragma once
// "plugin:window|…": what the page may read of its window and the monitors (positions, sizes,
// states, title, theme), and the title bar's maximise toggle.

#include <memory>
#include <string_view>

#include "shell/core/plugin.hpp"

namespace shell {
class App;
}

namespace shell::plugins {

std::unique_ptr<Plugin> window_plugin();

// The web-view queries of "plugin:webview|…" (get_all_webviews, webview_position, webview_size,
// internal_toggle_devtools); false when `command` is none of them.
bool answer_webview_query(App& app, std::string_view command, PluginCall& call);

}  // namespace shell::plugins
