#pragma once
// Compact JSON text written straight into a string: the state's JSON forms are small records of
// fixed shape, so no document tree is built for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane_ui::state::json {

// A JSON string: quotes, backslash and control characters escaped (\b \t \n \f \r, others as
// \u00xx), everything else as it is, DEL and non-ASCII included. Text that is not valid UTF-8
// gets U+FFFD for each maximal invalid part (a bad lead byte, or a sequence cut short, which is
// then read again from the byte that cut it), so the output is always valid JSON.
void append_string(std::string& out, std::string_view text);

void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);

inline void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

inline void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

inline void append_optional_int(std::string& out, const std::optional<std::int64_t>& value) {
  if (value) {
    append_int(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace zorvane_ui::state::json
