#pragma once
// JSON from outside the process, parsed within fixed bounds: the text's size is checked before
// parsing and the nesting depth while parsing, so neither the parse nor any later copy or walk
// of the value can recurse deeper than the limit.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

struct JsonLimits {
  std::size_t max_bytes = 0;  // of the text
  std::size_t max_depth = 0;  // arrays and objects inside one another; 1 allows `[1]`, not `[[1]]`
};

// The value of `text`, or why it was refused: too large, nested too deeply or not JSON.
// Duplicate object keys keep the last value.
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text,
                                                              JsonLimits limits);

}  // namespace shell
