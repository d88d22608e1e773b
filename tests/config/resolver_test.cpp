// The permission resolver on small manifests: what each grant description resolves to.

#include <gtest/gtest.h>

#include "shell/core/acl_resolver.hpp"

namespace {

using shell::acl::GrantDescription;
using shell::acl::ManifestTable;
using shell::acl::PermissionEntry;

// Adds an allow- and a deny- permission for one command. Underscores become hyphens in the
// identifier only, so get_it gives allow-get-it, which still names the command get_it.
void add_command(shell::acl::PermissionManifest& m, const std::string& command) {
  std::string hyphen = command;
  for (char& c : hyphen)
    if (c == '_') c = '-';
  m.permissions["allow-" + hyphen] = {.identifier = "allow-" + hyphen, .commands_allow = {command}};
  m.permissions["deny-" + hyphen] = {.identifier = "deny-" + hyphen, .commands_deny = {command}};
}

// "core" refers to the defaults of "core:a" and "core:b"; "core:b" has a set nesting another
// set; "plug" and "core:a" both have a command named `close`.
ManifestTable fixture() {
  ManifestTable t;
  auto& a = t["core:a"];
  add_command(a, "close");
  add_command(a, "get_it");
  a.default_set = {"default", "", {"allow-get-it", "allow-close"}};
  auto& b = t["core:b"];
  add_command(b, "one");
  add_command(b, "two");
  add_command(b, "three");
  b.default_set = {"default", "", {"allow-one"}};
  b.permission_sets["inner"] = {"inner", "", {"allow-three"}};
  b.permission_sets["outer"] = {"outer", "", {"allow-two", "inner"}};
  auto& core = t["core"];
  core.default_set = {"default", "", {"core:a:default", "core:b:default"}};
  auto& plug = t["plug"];
  add_command(plug, "close");
  add_command(plug, "fetch");
  add_command(plug, "send");
  plug.default_set = {"default", "", {"allow-send", "allow-fetch"}};
  // "loop" has two sets that include each other, forming a cycle.
  auto& loop = t["loop"];
  loop.permission_sets["x"] = {"x", "", {"y"}};
  loop.permission_sets["y"] = {"y", "", {"x"}};
  return t;
}

// Wraps permission entries in a grant for the single window "main". The checks below expect every
// resolved grant to carry that window.
GrantDescription grant(std::vector<PermissionEntry> permissions) {
  return {.identifier = "g", .windows = {"main"}, .permissions = std::move(permissions)};
}

// One expected entry of the allowed or denied map: its key, the number of grants under it, and
// optional scope ids.
struct Expect {
  std::string key;
  std::size_t grants;
  std::vector<std::uint64_t> scope_ids = {};  // one per grant, 0 for none; empty: all none
};

// permissions is the input. allowed and denied are the expected maps in iteration order. scopes is
// the expected number of command scopes.
struct Case {
  const char* name;
  std::vector<PermissionEntry> permissions;
  std::vector<Expect> allowed;
  std::vector<Expect> denied;
  std::size_t scopes;
  const char* error;  // substring of the error, or null
};

TEST(Resolver, ResolvesGrantDescriptions) {
  const shell::acl::Json url_scope = {{"url", "https://**"}};
  // Keys have the form "plugin:<name>|<command>" with any "core:" prefix dropped, so core:a's
  // close becomes "plugin:a|close". In the scope case, plug:default numbers its members in set
  // order (send 1, fetch 2), and the explicit allow-close that follows gets 3.
  const Case cases[] = {
      {"recursion through qualified default sets",
       {{"core:default"}},
       {{"plugin:a|close", 1}, {"plugin:a|get_it", 1}, {"plugin:b|one", 1}},
       {},
       0,
       nullptr},
      {"nested sets inside one manifest",
       {{"core:b:outer"}},
       {{"plugin:b|three", 1}, {"plugin:b|two", 1}},
       {},
       0,
       nullptr},
      {"a set referenced twice gives two grants",
       {{"core:default"}, {"core:a:default"}},
       {{"plugin:a|close", 2}, {"plugin:a|get_it", 2}, {"plugin:b|one", 1}},
       {},
       0,
       nullptr},
      {"scope ids follow the members' order",
       {{"plug:default", {url_scope}, {}}, {"plug:allow-close", {url_scope}, {}}},
       {{"plugin:plug|close", 1, {3}}, {"plugin:plug|fetch", 1, {2}}, {"plugin:plug|send", 1, {1}}},
       {},
       3,
       nullptr},
      {"a deny permission fills the denied map",
       {{"plug:allow-fetch"}, {"plug:deny-fetch"}},
       {{"plugin:plug|fetch", 1}},
       {{"plugin:plug|fetch", 1}},
       0,
       nullptr},
      {"one command name in two manifests gives two keys",
       {{"core:a:allow-close"}, {"plug:allow-close"}},
       {{"plugin:a|close", 1}, {"plugin:plug|close", 1}},
       {},
       0,
       nullptr},
      {"unknown manifest", {{"nope:default"}}, {}, {}, 0, "unknown plug-in \"nope\""},
      {"unknown permission", {{"plug:allow-nothing"}}, {}, {}, 0, "plug:allow-nothing"},
      {"unknown set member", {{"core:b:missing"}}, {}, {}, 0, "core:b:missing"},
      {"unqualified entry", {{"default"}}, {}, {}, 0, "plugin:identifier"},
      {"a set that includes itself", {{"loop:x"}}, {}, {}, 0, "includes itself"},
  };
  const ManifestTable manifests = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrantDescription description = grant(c.permissions);
    // resolve takes a span of descriptions; here it holds just one.
    auto table = shell::acl::resolve(manifests, std::span(&description, 1));
    // Error cases check only that the message contains the expected substring.
    if (c.error) {
      ASSERT_FALSE(table);
      EXPECT_NE(table.error().find(c.error), std::string::npos) << table.error();
      continue;
    }
    ASSERT_TRUE(table) << table.error();
    // Walks the resolved map alongside the expected list, so the list must follow the map's
    // iteration order. Every grant must be local, bound to the single window "main", and have no
    // webviews.
    auto check = [](const auto& map, const std::vector<Expect>& expected) {
      ASSERT_EQ(map.size(), expected.size());
      auto it = map.begin();
      for (const auto& e : expected) {
        EXPECT_EQ(it->first, e.key);
        ASSERT_EQ(it->second.size(), e.grants) << e.key;
        for (std::size_t i = 0; i < it->second.size(); ++i) {
          const auto& g = it->second[i];
          // A missing scope id counts as 0, and an empty scope_ids list expects 0 for every grant.
          EXPECT_EQ(g.scope_id.value_or(0), e.scope_ids.empty() ? 0 : e.scope_ids[i]) << e.key;
          EXPECT_TRUE(g.context.local);
          ASSERT_EQ(g.windows.size(), 1u);
          EXPECT_EQ(g.windows[0].pattern(), "main");
          EXPECT_TRUE(g.webviews.empty());
        }
        ++it;
      }
    };
    check(table->allowed, c.allowed);
    check(table->denied, c.denied);
    ASSERT_EQ(table->command_scopes.size(), c.scopes);
    // Command scope ids run from 1 upward in iteration order. Each scope holds the url_scope allow
    // entry and no deny entries.
    std::uint64_t id = 1;
    for (const auto& [key, scope] : table->command_scopes) {
      EXPECT_EQ(key, id++);
      EXPECT_EQ(scope.allow, std::vector<shell::acl::Json>{url_scope});
      EXPECT_TRUE(scope.deny.empty());
    }
    // No case defines global scopes.
    EXPECT_TRUE(table->global_scopes.empty());
  }
}

}  // namespace
