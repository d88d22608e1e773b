#pragma once
// Small pieces of HTTP text shared by the sign-in request and the page's HTTP plug-in.

#include <cstdint>
#include <optional>
#include <string_view>

namespace shell {

// The standard reason phrase of a status code, when the code has one.
std::optional<std::string_view> http_reason_phrase(long code);

// A header line or value without surrounding blanks, tabs and line ends.
std::string_view trim_http_whitespace(std::string_view s);

}  // namespace shell
