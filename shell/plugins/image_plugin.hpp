#pragma once
// "plugin:image|…": images as resources of the calling web view, from RGBA, from encoded bytes
// or from a file inside the application's data directory; their pixels and size.
// "plugin:resources|close" drops any resource id of the calling web view.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/plugin.hpp"

namespace shell::plugins {

std::unique_ptr<Plugin> image_plugin();
std::unique_ptr<Plugin> resources_plugin();

// The bytes of the regular file `path` inside `base`: a path relative to it, or an absolute one
// that begins with it. No ".." part and no symbolic link below `base` is followed, so nothing
// outside it can be read.
std::expected<std::vector<std::uint8_t>, std::string> read_inside(const std::string& base,
                                                                  std::string_view path,
                                                                  std::size_t max_size);

}  // namespace shell::plugins
