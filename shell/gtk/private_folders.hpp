#pragma once
// The folders the program and its web engine keep for the user hold cookies, cached responses
// (with their Set-Cookie headers) and page storage: nobody else may read, replace or remove them.

#include <expected>
#include <string>
#include <string_view>

namespace shell::gtk {

// Creates `folder` (and missing parents) 0700, or narrows an existing one: every folder in it
// that the user owns becomes 0700, every file loses its group and other bits. Symbolic links
// below it are neither followed nor changed. A folder that, after links are followed, belongs
// to anyone but the running user is refused untouched: the error names it (`what`: "data",
// "cache", …) and its owner.
std::expected<void, std::string> make_private_folder(const std::string& folder,
                                                     std::string_view what);

}  // namespace shell::gtk
