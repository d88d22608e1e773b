/*
 * Free, stateless helpers for HTTP text: reason-phrase lookup by status code in a constant table,
 * trimming of header whitespace, and conversion of raw bytes to UTF-8. utf8_or_latin1 joins the
 * last two: is_utf8 checks the bytes strictly, and only when they fail does latin1_text re-encode
 * every byte as its own code point, so the result is UTF-8 either way.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "shell/core/http_text.hpp"

namespace shell {

namespace {
// Entries must stay in ascending code order, because http_reason_phrase binary-searches them, and
// the declared size has to equal the number of entries.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 62> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};
}  // namespace

std::optional<std::string_view> http_reason_phrase(long code) {
  // lower_bound finds the first entry whose code is not below `code`. For example, 306 lands on
  // 307, which fails the equality test below, so any code missing from the table, negative ones
  // included, gives nullopt.
  auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), code,
                             [](const auto& entry, long c) { return entry.first < c; });
  if (it != kPhrases.end() && it->first == code) return it->second;
  return std::nullopt;
}

// Leading blanks and tabs are removed, but CR and LF are removed only at the end, so a value that
// starts with a line end keeps it; an all-blank input becomes empty.
std::string_view trim_http_whitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Each byte at 0x80 or above becomes a two-byte sequence for U+0080..U+00FF. For example, 0xE9
// becomes 0xC3 (0xC0 | 0xE9>>6) and then 0xA9 (0x80 | 0xE9&0x3F). ASCII bytes pass through
// unchanged, so the output is between one and two times the input size.
std::string latin1_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Walks the input one sequence at a time: the lead byte fixes the length and the allowed range of
// the second byte, and later bytes need only match 10xxxxxx. Leads 0x80..0xC1 and 0xF5..0xFF are
// rejected outright, which excludes stray continuation bytes and two-byte overlong forms. An empty
// input is valid.
bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails here, before any byte past the end is read.
    if (n - i < len) return false;
    if (at(i + 1) < lo || at(i + 1) > hi) return false;
    // For two-byte sequences this loop does not run, because the range check above already covered
    // the only continuation byte.
    for (std::size_t k = 2; k < len; ++k)
      if ((at(i + k) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::string utf8_or_latin1(std::string_view bytes) {
  return is_utf8(bytes) ? std::string(bytes) : latin1_text(bytes);
}

}  // namespace shell
