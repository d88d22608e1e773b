#pragma once
// Small pieces of HTTP text shared by the sign-in request and the page's HTTP plug-in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The standard reason phrase of a status code, when the code has one.
std::optional<std::string_view> http_reason_phrase(long code);

// A header line or value without surrounding blanks, tabs and line ends.
std::string_view trim_http_whitespace(std::string_view s);

// Header bytes as text, read the way browsers read them: every byte is one character
// U+0000..U+00FF (Latin-1), so no byte a server sends is ever an error. Result is UTF-8.
std::string latin1_text(std::string_view bytes);

// Outside text to be put into a message: kept when it is well-formed UTF-8, else read as
// Latin-1. The result is always UTF-8.
std::string utf8_or_latin1(std::string_view bytes);

bool is_utf8(std::string_view bytes);

}  // namespace shell
