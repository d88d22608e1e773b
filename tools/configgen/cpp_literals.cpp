/*
 * Turns checked values into C++ source text for the generated tables: quoted string literals,
 * doubles that stay floating-point, JSON rebuilt as expressions, optional string views, and
 * string_view arrays. cpp_json recurses through nested values and uses cpp_string and cpp_double
 * for its leaves.
 */
#include "tools/configgen/cpp_literals.hpp"

#include <cstdint>
#include <sstream>

#include "shell/core/format.hpp"

using shell::format;

namespace configgen {

// Escapes quote and backslash, and writes control and non-ASCII bytes as three-digit octal:
// newline 0x0A becomes \012 and byte 0xE9 becomes \351. Always using three digits keeps a
// following digit character from being read into the escape.
std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += format("\\{}{}{}", (c >> 6) & 7, (c >> 3) & 7, c & 7);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string cpp_double(double d) {
  std::ostringstream out;
  // 17 significant digits are enough to read back the same double.
  out.precision(17);
  out << d;
  std::string s = out.str();
  // Without a point or exponent the literal would be an integer, so 3.0, printed as "3", becomes
  // "3.0".
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string cpp_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Objects and arrays become immediately invoked lambdas that fill the value member by
      // member, recursing for each nested value.
      std::string out = "[] { shell::OrderedJson o = shell::OrderedJson::object(); ";
      for (const auto& [k, v] : value.items())
        out += format("o[{}] = {}; ", cpp_string(k), cpp_json(v));
      return out + "return o; }()";
    }
    case Json::value_t::array: {
      std::string out = "[] { shell::OrderedJson a = shell::OrderedJson::array(); ";
      for (const auto& v : value) out += format("a.push_back({}); ", cpp_json(v));
      return out + "return a; }()";
    }
    case Json::value_t::string:
      return format("shell::OrderedJson(std::string({}))", cpp_string(value.get<std::string>()));
    case Json::value_t::boolean:
      return value.get<bool>() ? "shell::OrderedJson(true)" : "shell::OrderedJson(false)";
    case Json::value_t::number_integer:
      return format("shell::OrderedJson(std::int64_t{{}})", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return format("shell::OrderedJson(std::uint64_t{{}})", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return format("shell::OrderedJson({})", cpp_double(value.get<double>()));
    // Null, and any type not listed, becomes a default-constructed value.
    default:
      return "shell::OrderedJson()";
  }
}

std::string cpp_optional_view(const std::optional<std::string>& v) {
  return v ? format("std::optional<std::string_view>({})", cpp_string(*v)) : "std::nullopt";
}

std::string cpp_view_array(const std::string& name, const std::vector<std::string>& values) {
  // C++ has no zero-length arrays, so an empty list becomes an empty span instead.
  if (values.empty()) return "constexpr std::span<const std::string_view> " + name + "{};\n";
  std::string out = format("constexpr std::string_view {}[] = {", name);
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + cpp_string(values[i]);
  return out + "};\n";
}

}  // namespace configgen
