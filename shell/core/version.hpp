#pragma once

#include <string_view>

namespace shell {

// The version of our web-view layer itself (not the application's version): what the page
// reads to know which commands and answer shapes it can rely on.
inline constexpr std::string_view kShellVersion = "0.1.0";

}  // namespace shell
