#pragma once
// "plugin:path|…": the pure path operations and the user's base directories as GLib knows them,
// the application's own ones under the application identifier.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/plugin.hpp"

namespace shell::plugins {

std::unique_ptr<Plugin> path_plugin();

// The base directory named `directory` ("AppData", "Home", …) for the application `identifier`,
// or the text saying why there is none.
std::expected<std::string, std::string> base_directory(std::string_view directory,
                                                       std::string_view identifier);

}  // namespace shell::plugins
