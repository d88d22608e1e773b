#pragma once
// Pure operations on '/'-separated path texts, with the results a page knows from the usual
// JavaScript path module: nothing here touches the file system except `resolve`, which reads
// the current directory when no argument is absolute.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::plugins::path_text {

// Resolves "." and ".." by their text and merges repeated separators; keeps one trailing
// separator. "" gives ".".
std::string normalize(std::string_view path);
// The non-empty parts joined with '/' and normalised; none gives ".".
std::string join(const std::vector<std::string>& parts);
// An absolute path: the parts from the right until one is absolute, then the current directory.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string dirname(std::string_view path);
// The last part; `suffix` is removed from its end when the part is longer than it.
std::string basename(std::string_view path, std::optional<std::string_view> suffix = {});
// From the last '.' of the last part to its end; "" when it has none or starts with its only dot.
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

}  // namespace shell::plugins::path_text
