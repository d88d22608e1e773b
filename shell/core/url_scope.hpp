#pragma once
// The HTTP plug-in's URL scope: entries {"url": pattern} whose glob pattern is matched against
// the whole normalised URL. A denied entry wins over an allowed one.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/acl.hpp"
#include "shell/core/glob.hpp"
#include "shell/core/url.hpp"

namespace shell {

class UrlScope {
 public:
  // Fails when an entry is not an object with a text member "url" or its pattern is invalid.
  static std::expected<UrlScope, std::string> from(const acl::CommandScope& scope);

  // The parsed URL to fetch (exactly as checked), or "url not allowed on the configured scope: {}"
  // with the URL as given.
  std::expected<Url, std::string> check(std::string_view url) const;

  // For a redirect target: the same check again.
  bool allows(const Url& url) const;

 private:
  std::vector<Glob> allow_;
  std::vector<Glob> deny_;
};

}  // namespace shell
