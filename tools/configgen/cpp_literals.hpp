#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/configgen/json_fields.hpp"

namespace configgen {

// C++ source text for values of the generated tables.
std::string cpp_string(std::string_view s);
std::string cpp_double(double d);
// An expression that builds `value` member by member, keeping the order of object members.
std::string cpp_json(const Json& value);
std::string cpp_optional_view(const std::optional<std::string>& v);
std::string cpp_view_array(const std::string& name, const std::vector<std::string>& values);

}  // namespace configgen
