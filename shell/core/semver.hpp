#pragma once
// Semantic Versioning 2.0.0, strictly: no "v" prefix, no blanks, no leading zeros in numeric
// parts, no empty identifiers. Ordering is the version precedence (build metadata ignored).

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty when absent
  std::vector<std::string> build;        // build metadata identifiers, empty when absent

  static std::expected<SemVer, std::string> parse(std::string_view text);

  std::string to_string() const;

  // Precedence; two versions that differ only in build metadata are equivalent.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace shell
