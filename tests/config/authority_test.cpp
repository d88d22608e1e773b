// The command-permission authority over the compiled-in tables: which caller gets which command.

#include <gtest/gtest.h>

#include "app/config/context.hpp"
#include "shell/core/acl_resolver.hpp"
#include "shell/core/command_authority.hpp"
#include "shell/core/url_scope.hpp"

namespace {

// Both authorities use the same compiled-in manifest and resolved tables and differ only in the
// development flag.
shell::CommandAuthority make(bool development) {
  return shell::CommandAuthority(zorvane_ui::config::manifest_table(),
                                 zorvane_ui::config::resolved_table(),
                                 {.development = development});
}

// The caller fields are window label, web view label and origin. Only this combination passes the
// origin and window checks in release.
constexpr shell::Caller kMain{"main", "main", shell::kAppOrigin};

TEST(Authority, DecidesEveryCallerAndKey) {
  const shell::CommandAuthority release = make(false);
  const shell::CommandAuthority development = make(true);
  struct Case {
    const char* name;
    const shell::CommandAuthority* authority;
    const char* key;
    shell::Caller caller;
    // When allowed is true, a grant must be returned. Its scope is null when scope_id is 0,
    // otherwise it carries that id. Refused keys and callers must give the exact error text.
    bool allowed;
    std::uint64_t scope_id;  // 0: none
  };
  // clang-format off
  const Case cases[] = {
      {"granted once", &release, "plugin:app|version", kMain, true, 0},
      {"granted twice", &release, "plugin:window|title", kMain, true, 0},
      {"framework version", &release, "plugin:app|shell_version", kMain, true, 0},
      {"child web view creation", &release, "plugin:webview|create_webview", kMain, true, 0},
      {"event listen", &release, "plugin:event|listen", kMain, true, 0},
      {"fetch with its scope", &release, "plugin:http|fetch", kMain, true, 1},
      {"fetch body with its scope", &release, "plugin:http|fetch_cancel_body", kMain, true, 5},
      {"updater", &release, "plugin:updater|download_and_install", kMain, true, 0},
      {"not granted: window title change", &release, "plugin:window|set_title", kMain, false, 0},
      {"not granted: window close", &release, "plugin:window|close", kMain, false, 0},
      {"not granted: moving the child", &release, "plugin:webview|set_webview_position", kMain, false, 0},
      {"not granted: third sentry command", &release, "plugin:sentry|event", kMain, false, 0},
      {"own command name is no plug-in key", &release, "zmq_login", kMain, false, 0},
      {"wrong window", &release, "plugin:app|version", {"other", "other", shell::kAppOrigin}, false, 0},
      {"window pattern is anchored", &release, "plugin:app|version", {"main2", "main2", shell::kAppOrigin}, false, 0},
      {"child web view of main", &release, "plugin:app|version", {"main", "submission-form", shell::kAppOrigin}, false, 0},
      {"child web view on a remote page", &release, "plugin:app|version", {"main", "submission-form", "https://forms.example"}, false, 0},
      {"remote page in the main web view", &release, "plugin:app|version", {"main", "main", "https://evil.example"}, false, 0},
      {"app origin with a port", &release, "plugin:app|version", {"main", "main", "zorui://localhost:1"}, false, 0},
      {"Windows back-end form on Linux", &release, "plugin:app|version", {"main", "main", "http://zorui.localhost"}, false, 0},
      {"loopback address is not the app", &release, "plugin:app|version", {"main", "main", "http://127.0.0.1:5173"}, false, 0},
      {"empty origin", &release, "plugin:app|version", {"main", "main", ""}, false, 0},
      {"opaque origin", &release, "plugin:app|version", {"main", "main", "null"}, false, 0},
      {"dev server in a release build", &release, "plugin:app|version", {"main", "main", "http://localhost:5173"}, false, 0},
      {"dev server in a development build", &development, "plugin:app|version", {"main", "main", "http://localhost:5173"}, true, 0},
      {"other localhost port in a development build", &development, "plugin:app|version", {"main", "main", "http://localhost:5174"}, false, 0},
      {"app origin in a development build", &development, "plugin:http|fetch_send", kMain, true, 3},
      {"malformed: no prefix", &release, "app|version", kMain, false, 0},
      {"malformed: no bar", &release, "plugin:app:version", kMain, false, 0},
      {"malformed: empty", &release, "", kMain, false, 0},
      {"malformed: core prefix kept", &release, "plugin:core:app|version", kMain, false, 0},
      {"malformed: case", &release, "plugin:App|version", kMain, false, 0},
      {"malformed: trailing space", &release, "plugin:app|version ", kMain, false, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto access = c.authority->check(c.key, c.caller);
    ASSERT_EQ(access.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(access.error(), std::string("Command ") + c.key + " not allowed by ACL");
      continue;
    }
    ASSERT_NE(access->grant, nullptr);
    if (c.scope_id == 0) {
      EXPECT_EQ(access->scope, nullptr);
    } else {
      ASSERT_NE(access->scope, nullptr);
      EXPECT_EQ(access->grant->scope_id, c.scope_id);
      // The scope built from the grant must admit an https URL and refuse the same URL over http.
      auto scope = shell::UrlScope::from(*access->scope);
      ASSERT_TRUE(scope);
      EXPECT_TRUE(scope->check("https://example.com/x"));
      EXPECT_FALSE(scope->check("http://example.com/x"));
    }
  }
}

TEST(Authority, KeyWithNulIsRefusedAsSent) {
  const shell::CommandAuthority release = make(false);
  // The length 20 keeps all of "plugin:app|version" (18 characters), the NUL and the 'x'. Without
  // it, the constructor would stop at the NUL.
  std::string key("plugin:app|version\0x", 20);
  auto access = release.check(key, kMain);
  ASSERT_FALSE(access);
  // The error echoes the whole key, NUL included, not the part before it.
  EXPECT_EQ(access.error(), "Command " + key + " not allowed by ACL");
}

// Own command names are checked by check_own and not through plug-in keys. A child web view, a
// remote origin or another window is refused even on the app origin.
TEST(Authority, OwnCommandsOnlyForTheMainWebViewOnTheAppOrigin) {
  const shell::CommandAuthority release = make(false);
  EXPECT_TRUE(release.check_own("get_ipc_state", kMain));
  auto refused = release.check_own("get_ipc_state", {"main", "submission-form", shell::kAppOrigin});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command get_ipc_state not allowed by ACL");
  EXPECT_FALSE(release.check_own("zmq_login", {"main", "main", "https://evil.example"}));
  EXPECT_FALSE(release.check_own("zmq_login", {"other", "other", shell::kAppOrigin}));
}

}  // namespace

namespace {

// The compiled-in table denies nothing; a denial in a table must still win over a grant.
TEST(Authority, DenialWinsOverGrant) {
  // One manifest both allows and denies "go", and also allows "stay". The single grant lists all
  // three permissions.
  shell::acl::ManifestTable manifests;
  auto& m = manifests["plug"];
  m.permissions["allow-go"] = {.identifier = "allow-go", .commands_allow = {"go"}};
  m.permissions["deny-go"] = {.identifier = "deny-go", .commands_deny = {"go"}};
  m.permissions["allow-stay"] = {.identifier = "allow-stay", .commands_allow = {"stay"}};
  shell::acl::GrantDescription grant{
      .identifier = "g",
      .windows = {"main"},
      .permissions = {{"plug:allow-go"}, {"plug:deny-go"}, {"plug:allow-stay"}}};
  // resolve takes a span of grant descriptions, here of length one.
  auto resolved = shell::acl::resolve(manifests, std::span(&grant, 1));
  ASSERT_TRUE(resolved) << resolved.error();
  // A denial must win over a grant that allows the same command. "stay", which is only allowed,
  // still passes.
  const shell::CommandAuthority authority(manifests, *resolved, {});
  EXPECT_EQ(authority.check("plugin:plug|go", kMain).error(),
            "Command plugin:plug|go not allowed by ACL");
  EXPECT_TRUE(authority.check("plugin:plug|stay", kMain));
}

}  // namespace
