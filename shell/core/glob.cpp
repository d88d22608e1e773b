/*
 * Compiles a glob pattern into tokens and matches whole texts against them. compile merges literal
 * bytes into one token and gives `?`, `*`, `**` and bracket classes their own tokens. It refuses a
 * trailing backslash, three or more asterisks, a reversed range or an unclosed class. matches
 * applies each token once to a table of reachable text positions.
 */
#include "shell/core/glob.hpp"

#include "shell/core/format.hpp"

namespace shell {

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  // Consecutive literal bytes, escaped ones included, share one token, so the pattern a\*b
  // compiles to the single literal a*b.
  auto push_literal = [&](char c) {
    if (glob.tokens_.empty() || glob.tokens_.back().kind != Kind::literal)
      glob.tokens_.push_back({Kind::literal, {}, false});
    glob.tokens_.back().text.push_back(c);
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size())
        return std::unexpected(format("invalid glob pattern {}: trailing backslash", pattern));
      push_literal(pattern[++i]);
    } else if (c == '?') {
      glob.tokens_.push_back({Kind::any_one, {}, false});
    } else if (c == '*') {
      // Counts the run of asterisks: one becomes any_in_segment, two become any, and i skips over
      // the rest of the run.
      std::size_t run = 1;
      while (i + run < pattern.size() && pattern[i + run] == '*') ++run;
      if (run > 2)
        return std::unexpected(format("invalid glob pattern {}: more than two asterisks", pattern));
      glob.tokens_.push_back({run == 2 ? Kind::any : Kind::any_in_segment, {}, false});
      i += run - 1;
    } else if (c == '[') {
      Token token{Kind::char_class, {}, false};
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') {
        token.negated = true;
        ++j;
      }
      bool closed = false;
      bool first = true;
      while (j < pattern.size()) {
        char lo = pattern[j];
        // A `]` right after `[` or `[!` is a member and does not close the class, so `[]a]` holds
        // `]` and `a`.
        if (lo == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (lo == '\\') {
          if (++j == pattern.size()) break;
          lo = pattern[j];
        }
        char hi = lo;
        // A `-` makes a range only when something other than `]` follows it, so `[a-]` holds `a`
        // and `-`. Members are stored as (lo, hi) pairs, so `[a-c]` stores "ac".
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          hi = pattern[j + 2];
          j += 2;
          if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(lo))
            return std::unexpected(format("invalid glob pattern {}: reversed range", pattern));
        }
        token.text.push_back(lo);
        token.text.push_back(hi);
        ++j;
      }
      if (!closed)
        return std::unexpected(
            format("invalid glob pattern {}: unclosed character class", pattern));
      glob.tokens_.push_back(std::move(token));
      // j rests on the closing `]`, and the loop's ++i moves past it.
      i = j;
    } else {
      push_literal(c);
    }
  }
  return glob;
}

bool Glob::class_matches(const Token& token, unsigned char c) const {
  // No class matches "/", negated classes included, just as `?` and `*` never do.
  if (c == '/') return false;
  bool in = false;
  for (std::size_t k = 0; k + 1 < token.text.size(); k += 2) {
    auto lo = static_cast<unsigned char>(token.text[k]);
    auto hi = static_cast<unsigned char>(token.text[k + 1]);
    if (lo <= c && c <= hi) in = true;
  }
  return in != token.negated;
}

bool Glob::matches(std::string_view text) const {
  // Most patterns (window labels) are one literal.
  if (tokens_.empty()) return text.empty();
  // An empty pattern matches only empty text, and a single literal token is matched by plain
  // comparison.
  if (tokens_.size() == 1 && tokens_[0].kind == Kind::literal) return text == tokens_[0].text;
  // Table over (token, position): reachable[p] says the tokens so far can consume text[0, p).
  // Linear in tokens x text length, so no pattern can make matching blow up.
  std::vector<char> reachable(text.size() + 1, 0), next(text.size() + 1, 0);
  reachable[0] = 1;
  for (const Token& token : tokens_) {
    std::fill(next.begin(), next.end(), 0);
    switch (token.kind) {
      case Kind::literal:
        for (std::size_t p = 0; p + token.text.size() <= text.size(); ++p)
          if (reachable[p] && text.compare(p, token.text.size(), token.text) == 0)
            next[p + token.text.size()] = 1;
        break;
      case Kind::any_one:
        for (std::size_t p = 0; p < text.size(); ++p)
          if (reachable[p] && text[p] != '/') next[p + 1] = 1;
        break;
      case Kind::char_class:
        for (std::size_t p = 0; p < text.size(); ++p)
          if (reachable[p] && class_matches(token, static_cast<unsigned char>(text[p])))
            next[p + 1] = 1;
        break;
      case Kind::any_in_segment:
        // A position is reachable if it already was, or if its left neighbour is and the byte
        // between them is not "/". For example, "a*" against "ab/c": after "a" only 1 is
        // reachable, and the star adds 2 but stops at "/", so 4 is unreachable and the match
        // fails.
        for (std::size_t p = 0; p <= text.size(); ++p) {
          if (reachable[p]) next[p] = 1;
          if (p > 0 && next[p - 1] && text[p - 1] != '/') next[p] = 1;
        }
        break;
      case Kind::any:
        // This spreads the same way without stopping at "/", so `**` reaches every position from
        // the first reachable one onward.
        for (std::size_t p = 0; p <= text.size(); ++p)
          if (reachable[p] || (p > 0 && next[p - 1])) next[p] = 1;
        break;
    }
    reachable.swap(next);
  }
  return reachable[text.size()] != 0;
}

}  // namespace shell
