/*
 * Builds a UrlScope from an ACL command scope by compiling the "url" pattern of each allow and
 * deny entry into a Glob, then judges URLs by matching their normalised href against those globs.
 * check parses and judges text; allows judges a Url that is already parsed.
 */
#include "shell/core/url_scope.hpp"

#include <algorithm>

#include "shell/core/format.hpp"

namespace shell {
namespace {

// Stops at the first bad entry, so one malformed entry makes the whole scope fail rather than
// being skipped.
std::expected<std::vector<Glob>, std::string> compile_entries(
    const std::vector<acl::Json>& entries) {
  std::vector<Glob> out;
  for (const auto& entry : entries) {
    if (!entry.is_object() || !entry.contains("url") || !entry.at("url").is_string())
      return std::unexpected(format("invalid URL scope entry {}", entry.dump()));
    auto glob = Glob::compile(entry.at("url").get<std::string>());
    if (!glob) return std::unexpected(glob.error());
    out.push_back(std::move(*glob));
  }
  return out;
}

}  // namespace

std::expected<UrlScope, std::string> UrlScope::from(const acl::CommandScope& scope) {
  UrlScope out;
  auto allow = compile_entries(scope.allow);
  if (!allow) return std::unexpected(allow.error());
  auto deny = compile_entries(scope.deny);
  if (!deny) return std::unexpected(deny.error());
  out.allow_ = std::move(*allow);
  out.deny_ = std::move(*deny);
  return out;
}

// Deny is tested first and wins; an empty allow list allows nothing, so a scope with no allow
// entries refuses every URL.
bool UrlScope::allows(const Url& url) const {
  auto hit = [&](const Glob& g) { return g.matches(url.href()); };
  return std::none_of(deny_.begin(), deny_.end(), hit) &&
         std::any_of(allow_.begin(), allow_.end(), hit);
}

// A URL that fails to parse and one that the scope refuses give the same error text.
std::expected<Url, std::string> UrlScope::check(std::string_view url) const {
  auto parsed = Url::parse(url);
  if (!parsed || !allows(*parsed))
    return std::unexpected(format("url not allowed on the configured scope: {}", url));
  return std::move(*parsed);
}

}  // namespace shell
