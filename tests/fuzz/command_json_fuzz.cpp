// libFuzzer target: the bounded JSON parser that command messages from the page go through.
// Errors are one of its three kinds; a value stays within the depth limit, serialises, and
// parses back to itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/core/bounded_json.hpp"

namespace {

constexpr shell::JsonLimits kLimits{.max_bytes = 2048, .max_depth = 16};

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::size_t depth(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depth(item));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = shell::parse_bounded_json(text, kLimits);
  if (!value) {
    const std::string& error = value.error();
    if (!error.starts_with("invalid JSON") && error != "nested deeper than 16 levels" &&
        !error.starts_with("larger than 2048 bytes (")) {
      broken("error of no known kind:", error);
    }
    return 0;
  }
  if (size > kLimits.max_bytes) broken("accepted text above the size limit");
  if (depth(*value) > kLimits.max_depth) broken("accepted a value nested too deeply");
  std::string again;
  try {
    again = value->dump();
  } catch (const nlohmann::json::exception& e) {
    broken("parsed value does not serialise:", e.what());
  }
  auto reparsed = shell::parse_bounded_json(again, {.max_bytes = again.size(), .max_depth = 16});
  if (!reparsed) broken("serialised value does not parse:", reparsed.error());
  if (*reparsed != *value) broken("serialised value parses to another value:", again);
  return 0;
}
