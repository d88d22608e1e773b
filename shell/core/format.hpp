/*
 * Builds a string by streaming each argument in place of the next "{}", taking the arguments one
 * at a time through recursion.
 */
#pragma once
// "{}" placeholders filled in order (the toolchain's standard library has no std::format yet).

#include <sstream>
#include <string>
#include <string_view>

namespace shell {

namespace detail {
inline void format_rest(std::ostringstream& out, std::string_view pattern) {
  out << pattern;
}

template <class First, class... Rest>
void format_rest(std::ostringstream& out, std::string_view pattern, const First& first,
                 const Rest&... rest) {
  auto at = pattern.find("{}");
  // Arguments beyond the placeholders are dropped, and placeholders beyond the arguments stay as
  // written: format("{} of {}", 3) gives "3 of {}".
  if (at == std::string_view::npos) {
    out << pattern;
    return;
  }
  out << pattern.substr(0, at);
  // bool prints as true or false, and one-byte integers other than char (such as std::uint8_t)
  // print as numbers instead of characters.
  if constexpr (std::is_same_v<First, bool>) {
    out << (first ? "true" : "false");
  } else if constexpr (std::is_integral_v<First> && sizeof(First) == 1 &&
                       !std::is_same_v<First, char>) {
    out << static_cast<int>(first);
  } else {
    out << first;
  }
  format_rest(out, pattern.substr(at + 2), rest...);
}
}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  detail::format_rest(out, pattern, args...);
  return out.str();
}

}  // namespace shell
