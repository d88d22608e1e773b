#pragma once
// "plugin:event|…": the page's listeners (listen, unlisten) and events the page sends to every
// web view (emit) or to the web views a target names (emit_to).

#include <memory>

#include "shell/core/plugin.hpp"

namespace shell::plugins {

std::unique_ptr<Plugin> event_plugin();

}  // namespace shell::plugins
