/*
 * Parses, prints and orders semantic versions. parse splits the text from the right: build
 * metadata after the first '+', then a pre-release after the first '-' of what remains, then
 * exactly three dot-separated numbers. Each failure gives a message naming the whole text.
 * operator<=> compares the three numbers, then the pre-release identifiers, and never looks at
 * build metadata.
 */
#include "shell/core/semver.hpp"

#include <algorithm>
#include <limits>

#include "shell/core/format.hpp"

namespace shell {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// Rejects empty parts, non-digits and leading zeros, though "0" itself is allowed. The overflow
// test keeps value*10+digit within 64 bits: at 1844674407370955161 the digit 6 is refused and 5 is
// accepted.
std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what,
                                                       std::string_view text) {
  if (part.empty() || !all_digits(part))
    return std::unexpected(format("invalid version {}: {} is not a number", text, what));
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected(format("invalid version {}: {} has a leading zero", text, what));
  std::uint64_t value = 0;
  for (char c : part) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::unexpected(format("invalid version {}: {} is too large", text, what));
    value = value * 10 + digit;
  }
  return value;
}

// Splits on every dot, so a leading, trailing or doubled dot, or an empty part such as "1.0.0-",
// gives an empty identifier and fails. Leading zeros are refused only in all-digit pre-release
// identifiers, so build metadata "001" is accepted.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view part,
                                                                       bool pre_release,
                                                                       std::string_view text) {
  std::vector<std::string> out;
  std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part.find('.', start);
    // With no dot left, npos as the length takes the rest of the part.
    std::string_view id = part.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty())
      return std::unexpected(format("invalid version {}: empty {} identifier", text, what));
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return std::unexpected(format("invalid version {}: bad character in {}", text, what));
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return std::unexpected(
          format("invalid version {}: pre-release number {} has a leading zero", text, id));
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The '+' is split off first, so a '-' inside build metadata does not start a pre-release:
  // "1.0.0+b-1" gives build ["b-1"] and no pre-release, while "1.0.0-rc-1" gives pre-release
  // ["rc-1"].
  std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false, text);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true, text);
    if (!pre) return std::unexpected(pre.error());
    v.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::size_t dot1 = core.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || core.find('.', dot2 + 1) != std::string_view::npos)
    return std::unexpected(format("invalid version {}: expected major.minor.patch", text));
  auto major = parse_number(core.substr(0, dot1), "major", text);
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor", text);
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core.substr(dot2 + 1), "patch", text);
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i ? "." : "-") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A version with a pre-release part has lower precedence than the same version without one.
  if (pre_release.empty() || other.pre_release.empty())
    return pre_release.empty() <=> other.pre_release.empty();
  // This is reached only when both versions have pre-release identifiers. All-digit identifiers
  // compare as numbers ("9" < "10" by length) and sort below alphanumeric ones; the rest compare
  // byte-wise, so "Z" < "a".
  for (std::size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i) {
    const std::string& a = pre_release[i];
    const std::string& b = other.pre_release[i];
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
      // No leading zeros, so a longer number is a larger one.
      if (auto c = a.size() <=> b.size(); c != 0) return c;
      if (auto c = a.compare(b) <=> 0; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.compare(b) <=> 0; c != 0) {
      return c;
    }
  }
  // When the shared prefix is equal, the longer list is greater: 1.0.0-alpha < 1.0.0-alpha.1.
  return pre_release.size() <=> other.pre_release.size();
}

}  // namespace shell
