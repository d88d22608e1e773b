// The configuration as compiled in, against the data files as this test reads them: the build
// step must carry every value over (and leave what a file omits at its default), whatever the
// values are. The resolved permission table of the window "main" is checked against the grants
// the page relies on, typed out here.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/config/context.hpp"

namespace {

using zorvane_ui::config::build_app_context;

// Splits on single spaces and skips empty pieces. For "a  b", the first pass yields "a", the
// second finds the space at index 2 and pushes nothing, and the third yields "b".
std::vector<std::string> split(const std::string& words) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < words.size()) {
    auto end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    if (end > start) out.push_back(words.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Paths are resolved against CONFIG_SOURCE_DIR. EXPECT records a missing file as a failure, and
// parse is still called on the unopened stream.
shell::OrderedJson data_file(const std::filesystem::path& name) {
  std::ifstream in(std::filesystem::path(CONFIG_SOURCE_DIR) / name);
  EXPECT_TRUE(in) << name;
  return shell::OrderedJson::parse(in);
}

// A JSON null becomes an empty optional, and any other value must be a string.
std::optional<std::string> optional_text(const shell::OrderedJson& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

template <class T>
void assign(T& out, const shell::OrderedJson& value) {
  out = value.get<T>();
}
// Overload resolution picks this more specialized form for optional members. There, a null resets
// the member instead of failing to convert.
template <class T>
void assign(std::optional<T>& out, const shell::OrderedJson& value) {
  if (value.is_null()) return out.reset();
  out = value.get<T>();
}

TEST(ConfigData, ContextCarriesTheDataFiles) {
  const auto app = data_file("app.json");
  const auto package = data_file("package.json");
  // One embedded asset and one hash are enough for the lookup checks at the end of the test.
  static const shell::EmbeddedAsset asset{"/index.html", {}};
  shell::EmbeddedAssets assets{std::span(&asset, 1), {"'sha256-x'"}, {}};
  shell::AppContext context = build_app_context(std::move(assets));
  const shell::Config& c = context.config;
  EXPECT_EQ(c.product_name, app["productName"]);
  EXPECT_EQ(c.version, app["version"]);
  EXPECT_EQ(c.identifier, app["identifier"]);

  // Each window entry: the keys it gives, every other key at its default.
  const auto& entries = app["app"]["windows"];
  ASSERT_EQ(c.app.windows.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    shell::WindowConfig expected;
    std::set<std::string> carried;
// SHELL_WINDOW_KEYS calls this macro once per known window key. It copies each key the entry gives
// into the expected config and records it, and absent keys stay at their WindowConfig defaults.
#define CARRY_WINDOW_KEY(member, key, type, def) \
  if (entry.contains(key)) {                     \
    assign(expected.member, entry[key]);         \
    carried.insert(key);                         \
  }
    // Any key in app.json that no macro entry covers fails the loop that follows, so a new file
    // key needs a matching entry.
    SHELL_WINDOW_KEYS(CARRY_WINDOW_KEY)
#undef CARRY_WINDOW_KEY
    for (const auto& [key, value] : entry.items())
      EXPECT_TRUE(carried.contains(key)) << "window key the test does not know: " << key;
    EXPECT_TRUE(c.app.windows[i] == expected) << entry.dump();
  }

  const auto& security = app["app"]["security"];
  EXPECT_EQ(c.app.security.csp, optional_text(security["csp"]));
  EXPECT_EQ(c.app.security.dev_csp, optional_text(security["devCsp"]));
  EXPECT_EQ(c.app.security.freeze_prototype, security["freezePrototype"].get<bool>());
  // The dev URL must parse, and its href must equal the text in app.json.
  ASSERT_TRUE(c.build.dev_url);
  EXPECT_EQ(c.build.dev_url->href(), app["build"]["devUrl"]);
  EXPECT_EQ(c.build.frontend_dist,
            std::filesystem::path(app["build"]["frontendDist"].get<std::string>()));
  EXPECT_EQ(c.bundle.icons, app["bundle"]["icon"].get<std::vector<std::string>>());
  EXPECT_EQ(c.bundle.external_bin, app["bundle"]["externalBin"].get<std::vector<std::string>>());

  // The updater's feed and key are build settings that default to app.json; either way they
  // keep the form the updater needs.
  ASSERT_EQ(c.plugins.size(), 1u);
  // The compiled-in updater settings must hold exactly two keys in the order endpoints then
  // pubkey. They must have one https endpoint ending in /update.json and a 152-character key.
  const shell::OrderedJson& updater = c.plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.begin().key(), "endpoints");
  EXPECT_EQ(std::next(updater.begin()).key(), "pubkey");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  auto endpoint = shell::Url::parse(updater["endpoints"][0].get<std::string>());
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->scheme(), "https");
  EXPECT_EQ(endpoint->path(), "/update.json");
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);

  // The package name and version come from app.json. Authors, description and crate name come from
  // package.json.
  const shell::PackageInfo& p = context.package_info;
  EXPECT_EQ(p.name, app["productName"]);
  EXPECT_EQ(p.version.to_string(), app["version"]);
  EXPECT_EQ(p.authors, package["authors"]);
  EXPECT_EQ(p.description, package["description"]);
  EXPECT_EQ(p.crate_name, package["name"]);

  EXPECT_FALSE(context.app_icon);
  ASSERT_TRUE(context.default_window_icon);
  const shell::Image& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  // The icon holds 256 × 256 pixels at four bytes each, which is 262144 bytes.
  ASSERT_EQ(icon.rgba.size(), 256u * 256u * 4u);
  // Referenced, not copied: a second context shows the very same bytes.
  shell::AppContext again = build_app_context({});
  // A second context built with no assets must point at the same icon bytes.
  EXPECT_EQ(again.default_window_icon->rgba.data(), icon.rgba.data());
  // Four bytes a pixel with alpha last: the artwork is opaque in the middle and transparent in
  // the corner.
  EXPECT_EQ(icon.rgba[(128 * 256 + 128) * 4 + 3], 255);
  // A pixel's alpha byte sits at (row*256+column)*4+3. The centre check above reads byte 131587,
  // and this line reads byte 3, the alpha of the corner pixel.
  EXPECT_EQ(icon.rgba[3], 0);

  ASSERT_TRUE(context.assets);
  // The assets passed in must answer lookups by path, and an unknown path must find nothing.
  EXPECT_TRUE(context.assets->get("/index.html"));
  EXPECT_FALSE(context.assets->get("/other.html"));
  EXPECT_FALSE(context.plugin_global_api_script);
  ASSERT_TRUE(context.authority);
  EXPECT_EQ(context.authority->development(), zorvane_ui::config::kDevelopmentBuild);
}

// Every manifest file becomes one manifest: an allow and a deny permission per command, named by
// the hyphen rule, and its default set in the file's order.
TEST(ConfigData, ManifestTableCarriesEveryManifestFile) {
  // Manifest files are keyed by their "plugin" field, and std::map keeps those names sorted. If
  // two files name the same plugin, emplace keeps only the first.
  std::map<std::string, shell::OrderedJson> files;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(CONFIG_SOURCE_DIR) / "permissions")) {
    auto manifest = data_file(entry.path());
    files.emplace(manifest["plugin"].get<std::string>(), std::move(manifest));
  }
  const auto table = zorvane_ui::config::manifest_table();
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : table) keys.push_back(key);
  std::vector<std::string> file_keys;
  for (const auto& [key, file] : files) file_keys.push_back(key);
  // The key lists must match element by element. The table must therefore hold exactly these
  // manifests, in sorted order.
  EXPECT_EQ(keys, file_keys);

  for (const auto& [key, file] : files) {
    SCOPED_TRACE(key);
    const auto found = table.find(key);
    ASSERT_NE(found, table.end());
    const auto& m = found->second;
    // The default set must be present and copied from the file. No other permission sets or global
    // scope schema exist.
    ASSERT_TRUE(m.default_set);
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, file["default"]["description"]);
    EXPECT_EQ(m.default_set->permissions,
              file["default"]["permissions"].get<std::vector<std::string>>());
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);

    // Under the hyphen rule, the command "fetch_cancel_body" yields "allow-fetch-cancel-body",
    // which allows it, and "deny-fetch-cancel-body", which denies it.
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> expected;
    for (const auto& command : file["commands"]) {
      std::string hyphen = command.get<std::string>();
      std::replace(hyphen.begin(), hyphen.end(), '_', '-');
      expected["allow-" + hyphen] = {{command.get<std::string>()}, {}};
      expected["deny-" + hyphen] = {{}, {command.get<std::string>()}};
    }
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> got;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // Each permission carries only its identifier and its command lists.
      EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version);
      got[id] = {p.commands_allow, p.commands_deny};
    }
    EXPECT_EQ(got, expected);

    // Default members name allow permissions of the same manifest (or, in "core", the default
    // sets of the "core:" manifests).
    for (const auto& member : m.default_set->permissions) {
      // In "core", a member such as "core:app:default" drops the 8 characters of ":default". The
      // rest, "core:app", must be a manifest in the table.
      if (key == "core") {
        EXPECT_TRUE(member.ends_with(":default")) << member;
        EXPECT_TRUE(table.contains(member.substr(0, member.size() - 8))) << member;
      } else {
        EXPECT_TRUE(member.starts_with("allow-") && m.permissions.contains(member)) << member;
      }
    }
  }
}

TEST(ConfigData, ResolvedTableOfTheMainWindow) {
  // These are the command names the page relies on, per plug-in, as space-separated words.
  const std::pair<const char*, const char*> by_plugin[] = {
      {"app",
       "bundle_type identifier name register_listener remove_listener shell_version version"},
      {"event", "emit emit_to listen unlisten"},
      {"http", "fetch fetch_cancel fetch_cancel_body fetch_read_body fetch_send"},
      {"image", "from_bytes from_path new rgba size"},
      {"menu",
       "append create_default get insert is_checked is_enabled items new popup prepend remove "
       "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
       "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
      {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
      {"resources", "close"},
      {"sentry", "breadcrumb envelope"},
      {"tray",
       "get_by_id new remove_by_id set_icon set_icon_as_template set_menu "
       "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
      {"updater", "check download download_and_install install"},
      {"webview",
       "create_webview get_all_webviews internal_toggle_devtools set_webview_focus "
       "set_webview_size webview_close webview_hide webview_position webview_show webview_size"},
      {"window",
       "available_monitors current_monitor cursor_position get_all_windows inner_position "
       "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
       "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
       "is_resizable is_visible monitor_from_point outer_position outer_size primary_monitor "
       "scale_factor theme title"},
  };
  std::set<std::string> expected_keys;
  for (const auto& [plugin, commands] : by_plugin)
    for (const auto& c : split(commands))
      expected_keys.insert(std::string("plugin:") + plugin + "|" + c);
  // The counts per plug-in are 7, 4, 5, 5, 22, 8, 1, 2, 11, 4, 10 and 26, for 105 in total. A
  // duplicated or misspelled word would change this count.
  ASSERT_EQ(expected_keys.size(), 105u);

  // Keys granted twice: the four event commands, four web view commands and all 26 window
  // commands, 34 in all.
  std::set<std::string> twice;
  for (const auto& c : split("emit emit_to listen unlisten")) twice.insert("plugin:event|" + c);
  for (const auto& c : split("get_all_webviews internal_toggle_devtools webview_position "
                             "webview_size"))
    twice.insert("plugin:webview|" + c);
  for (const auto& [plugin, commands] : by_plugin)
    if (std::string(plugin) == "window")
      for (const auto& c : split(commands)) twice.insert("plugin:window|" + c);
  ASSERT_EQ(twice.size(), 34u);

  // Only the five http fetch commands carry a command scope, numbered 1 to 5.
  const std::map<std::string, std::uint64_t> scope_ids = {{"plugin:http|fetch", 1},
                                                          {"plugin:http|fetch_cancel", 2},
                                                          {"plugin:http|fetch_send", 3},
                                                          {"plugin:http|fetch_read_body", 4},
                                                          {"plugin:http|fetch_cancel_body", 5}};

  auto table = zorvane_ui::config::resolved_table();
  std::set<std::string> keys;
  std::size_t patterns = 0;
  for (const auto& [key, grants] : table.allowed) {
    SCOPED_TRACE(key);
    keys.insert(key);
    // A key gets two grants when it is listed in twice, and one grant otherwise.
    ASSERT_EQ(grants.size(), twice.contains(key) ? 2u : 1u);
    for (const auto& g : grants) {
      EXPECT_TRUE(g.context.local);
      EXPECT_TRUE(g.context.remote_urls.empty());
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0].pattern(), "main");
      EXPECT_TRUE(g.webviews.empty());
      auto id = scope_ids.find(key);
      // The scope id must match the table above, and it must be absent for every other key.
      EXPECT_EQ(g.scope_id,
                id == scope_ids.end() ? std::nullopt : std::optional<std::uint64_t>(id->second));
      patterns += g.windows.size();
    }
  }
  EXPECT_EQ(keys, expected_keys);
  // Each grant names one window, so the count is 105 keys plus 34 second grants, which is 139.
  EXPECT_EQ(patterns, 139u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  ASSERT_EQ(table.command_scopes.size(), 5u);
  std::uint64_t id = 1;
  for (const auto& [key, scope] : table.command_scopes) {
    EXPECT_EQ(key, id++);
    ASSERT_EQ(scope.allow.size(), 1u);
    EXPECT_EQ(scope.allow[0], shell::OrderedJson({{"url", "https://**"}}));
    EXPECT_TRUE(scope.deny.empty());
  }
}

}  // namespace
