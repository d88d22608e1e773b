// The value parsers of the configuration model: glob patterns, SemVer, URLs and the HTTP URL
// scope built on them.

#include <gtest/gtest.h>

#include "shell/core/glob.hpp"
#include "shell/core/semver.hpp"
#include "shell/core/url.hpp"
#include "shell/core/url_scope.hpp"

namespace {

// One glob case: the pattern, the text it is matched against, and the expected answer.
struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

// Matching covers the whole text. * and ? never cross '/', ** does, and the cases also cover
// bracket classes, negation and backslash escapes.
TEST(Glob, MatchesAnchoredWithSeparatorRules) {
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"m*", "main", true},
      {"m*", "m/ain", false},
      {"*", "", true},
      {"ma?n", "main", true},
      {"ma?n", "ma/n", false},
      {"ma?n", "man", false},
      {"https://**", "https://example.com/a/b?c=d", true},
      {"https://**", "https://", true},
      {"https://**", "http://example.com/", false},
      {"https://**", "xhttps://example.com/", false},
      {"https://*", "https://example.com/a", false},
      {"https://*/", "https://example.com/", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a//b", true},
      {"a/**/b", "a/b", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "/x", false},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       false},
  };
  for (const auto& c : cases) {
    // compile yields either a Glob or an error string. Every pattern here must compile before its
    // match is checked.
    auto glob = shell::Glob::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

// Unclosed brackets, a trailing backslash, three stars in a row, a reversed range and a bare "[!"
// must all fail. The error must quote the pattern.
TEST(Glob, RejectsMalformedPatterns) {
  for (const char* bad : {"[abc", "a\\", "***", "[z-a]", "[!"}) {
    auto glob = shell::Glob::compile(bad);
    ASSERT_FALSE(glob) << bad;
    EXPECT_NE(glob.error().find(bad), std::string::npos) << glob.error();
  }
}

// Each version must parse into its numeric parts plus dot-separated pre-release and build
// identifiers.
TEST(SemVer, AcceptsValidVersions) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // "1.0.0+001" shows that leading zeros are allowed in build metadata. The last case is the
  // largest uint64 value, so each number uses the full 64-bit range.
  const Case cases[] = {
      {"0.5.2", 0, 5, 2, {}, {}},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto v = shell::SemVer::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // The round trip shows that nothing is normalised; for example, build "001" stays "001".
    EXPECT_EQ(v->to_string(), c.text);
  }
}

// Refused inputs: anything but three numeric parts, a prefix or surrounding spaces, leading zeros
// in numbers or numeric pre-release identifiers, empty identifiers, characters other than
// alphanumerics and hyphens, and 18446744073709551616, which is one more than the uint64 maximum.
TEST(SemVer, RejectsAnythingNotStrict) {
  for (const char* bad : {"",
                          "1",
                          "1.2",
                          "1.2.3.4",
                          "v1.2.3",
                          " 1.2.3",
                          "1.2.3 ",
                          "01.2.3",
                          "1.02.3",
                          "1.2.03",
                          "1.2.3-",
                          "1.2.3+",
                          "1.2.3-01",
                          "1.2.3-a..b",
                          "1.2.3+a..b",
                          "1.2.3-a_b",
                          "1.2.3+\xc3\xa9",
                          "-1.2.3",
                          "1.2.-3",
                          "18446744073709551616.0.0",
                          "1.2.3-alpha+",
                          "a.b.c"}) {
    EXPECT_FALSE(shell::SemVer::parse(bad)) << bad;
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // The example chain of the standard, each lower than the next.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0"};
  // Checks each adjacent pair of the chain with both < and >.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = shell::SemVer::parse(chain[i]), b = shell::SemVer::parse(chain[i + 1]);
    EXPECT_LT(*a, *b) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(*b, *a);
  }
  // Build metadata plays no part in precedence, so versions that differ only there compare equal.
  EXPECT_EQ(*shell::SemVer::parse("1.0.0+a"), *shell::SemVer::parse("1.0.0+b"));
}

// A parsed Url exposes scheme, host, port and path, and derives its origin from them.
TEST(Url, ParsesThroughCurl) {
  auto dev = shell::Url::parse("http://localhost:5173/");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->scheme(), "http");
  EXPECT_EQ(dev->host(), "localhost");
  EXPECT_EQ(dev->port(), 5173u);
  EXPECT_EQ(dev->path(), "/");
  EXPECT_EQ(dev->origin(), "http://localhost:5173");

  auto app = shell::Url::parse("zorui://localhost/index.html");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->origin(), "zorui://localhost");
  // The scheme is lower-cased, and a port equal to the scheme's default (443 for https) is left
  // out of the origin.
  EXPECT_EQ(shell::Url::parse("HTTPS://example.com:443/a")->origin(), "https://example.com");
  // Userinfo in a URL is reported through has_credentials.
  EXPECT_TRUE(shell::Url::parse("https://u:p@example.com/")->has_credentials());

  // A bare host:port, a relative path, a space in the host and a scheme with no host must not
  // parse.
  for (const char* bad : {"", "localhost:5173", "/index.html", "http://exa mple.com/", "http://"})
    EXPECT_FALSE(shell::Url::parse(bad)) << bad;
}

// In these cases a URL is admitted when it matches an allow entry and no deny entry. Text that is
// not a URL is refused.
TEST(UrlScope, AdmitsOnlyWhatTheEntriesAllow) {
  shell::acl::CommandScope https_only;
  https_only.allow.push_back({{"url", "https://**"}});
  // with_deny starts as a copy of https_only and adds one deny entry, so the two scopes differ
  // only in that entry.
  shell::acl::CommandScope with_deny = https_only;
  with_deny.deny.push_back({{"url", "https://blocked.example/**"}});

  struct Case {
    const shell::acl::CommandScope* scope;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {&https_only, "https://example.com/", true},
      {&https_only, "https://example.com/path/to?q=1#f", true},
      {&https_only, "HTTPS://Example.com/x", true},
      {&https_only, "https://127.0.0.1:8443/x", true},
      {&https_only, "http://example.com/", false},
      {&https_only, "ftp://example.com/", false},
      {&https_only, "file:///etc/passwd", false},
      {&https_only, "zorui://localhost/index.html", false},
      {&https_only, "not a url", false},
      {&https_only, "", false},
      {&with_deny, "https://blocked.example/x", false},
      {&with_deny, "https://open.example/x", true},
  };
  for (const auto& c : cases) {
    // The scope is rebuilt from its CommandScope for each case.
    auto scope = shell::UrlScope::from(*c.scope);
    ASSERT_TRUE(scope);
    auto checked = scope->check(c.url);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
    // A refused URL gets a fixed message that ends with the input text.
    if (!c.allowed)
      EXPECT_EQ(checked.error(), std::string("url not allowed on the configured scope: ") + c.url);
    else
      EXPECT_TRUE(checked->href().starts_with("https://")) << checked->href();
  }

  // An entry keyed "href" instead of "url" makes from() fail.
  shell::acl::CommandScope bad;
  bad.allow.push_back({{"href", "https://**"}});
  EXPECT_FALSE(shell::UrlScope::from(bad));
}

}  // namespace
