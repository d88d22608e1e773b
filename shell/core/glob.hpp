#pragma once
// Anchored glob patterns: `**` matches any text including "/", `*` any text without "/", `?` one
// character other than "/", `[abc]`, `[a-z]`, `[!a-z]` one character (never "/") of the class,
// and a backslash takes the next character literally. Matching is by bytes, case-sensitive.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class Glob {
 public:
  static std::expected<Glob, std::string> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  enum class Kind : std::uint8_t { literal, any_one, any_in_segment, any, char_class };
  struct Token {
    Kind kind;
    std::string text;  // literal bytes, or the class as (lo, hi) byte pairs
    bool negated = false;
  };

  bool class_matches(const Token& token, unsigned char c) const;

  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace shell
