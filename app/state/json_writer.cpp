#include "app/state/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace zorvane_ui::state::json {

namespace {

// Bytes that end a run copied as it is: control characters, quote, backslash, non-ASCII.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    table[byte] = byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80;
  }
  return table;
}();

// Whether any of eight bytes is special (the table's test, eight at a time). The borrow tricks can
// flag a byte only above one that really is special, so the answer for the word is exact.
bool any_special(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((word | control | is_quote | is_backslash) & kHigh) != 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Writes the escape of a control character; gives the position after it.
char* write_escaped_control(char* out, unsigned char byte) {
  char short_form = 0;
  switch (byte) {
    case '\b':
      short_form = 'b';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\r':
      short_form = 'r';
      break;
    default:
      break;
  }
  *out++ = '\\';
  if (short_form) {
    *out++ = short_form;
    return out;
  }
  constexpr char kHex[] = "0123456789abcdef";
  *out++ = 'u';
  *out++ = '0';
  *out++ = '0';
  *out++ = kHex[byte >> 4];
  *out++ = kHex[byte & 0xF];
  return out;
}

// The length of the well-formed sequence that `lead` starts, and the range its second byte must
// lie in (overlong forms, surrogates and code points above U+10FFFF excluded); 0 for a byte that
// cannot start one.
struct Lead {
  int length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
};

Lead lead_of(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  if (byte >= 0xF1 && byte <= 0xF3) return {4};
  return {};
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // Written in place into room for the longest form: six bytes for each input byte (\u00xx),
  // which also covers three for a replacement character, plus the quotes.
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + 6 * text.size() + 2, [&](char* buffer, std::size_t) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    char* o = buffer + start;
    *o++ = '"';
    while (p < end) {
      const auto* run = p;
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (any_special(word)) break;
        p += 8;
      }
      if (end - p < 8 && end - run >= 8) {
        // The last eight bytes, overlapping what was already checked, settle the tail at once.
        std::uint64_t word;
        std::memcpy(&word, end - 8, 8);
        if (!any_special(word)) p = end;
      }
      while (p < end && !kSpecial[*p]) ++p;
      if (p != run) {
        std::memcpy(o, run, static_cast<std::size_t>(p - run));
        o += p - run;
      }
      if (p == end) break;

      const unsigned char byte = *p;
      if (byte < 0x80) {
        if (byte < 0x20) {
          o = write_escaped_control(o, byte);
        } else {
          *o++ = '\\';
          *o++ = static_cast<char>(byte);
        }
        ++p;
        continue;
      }

      const Lead lead = lead_of(byte);
      int taken = 1;
      bool broken = lead.length == 0;
      for (; !broken && taken < lead.length; ++taken) {
        if (p + taken == end) {
          broken = true;
          break;
        }
        const unsigned char next = p[taken];
        const unsigned char low = taken == 1 ? lead.second_low : 0x80;
        const unsigned char high = taken == 1 ? lead.second_high : 0xBF;
        if (next < low || next > high) {
          broken = true;
          break;
        }
      }
      if (broken) {
        // A bad lead byte is dropped; a byte that cut a sequence short may start something valid
        // and is read again.
        std::memcpy(o, kReplacement.data(), kReplacement.size());
        o += kReplacement.size();
        p += taken;
        continue;
      }
      std::memcpy(o, p, static_cast<std::size_t>(lead.length));
      o += lead.length;
      p += lead.length;
    }
    *o++ = '"';
    return static_cast<std::size_t>(o - buffer);
  });
}

void append_int(std::string& out, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void append_uint(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace zorvane_ui::state::json
