// The configuration as compiled in: the context's values, the manifest table and the resolved
// permission table of the window "main", against expectations typed out independently here.

#include <gtest/gtest.h>

#include <set>

#include "app/config/context.hpp"

namespace {

using zorvane_ui::config::build_app_context;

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

TEST(ConfigData, ContextHoldsTheConfiguration) {
  static const shell::EmbeddedAsset asset{"/index.html", {}};
  shell::EmbeddedAssets assets{std::span(&asset, 1), {"'sha256-x'"}, {}};
  shell::AppContext context = build_app_context(std::move(assets));
  const shell::Config& c = context.config;
  EXPECT_EQ(c.product_name, "Velquor");
  EXPECT_EQ(c.version, "0.5.2");
  EXPECT_EQ(c.identifier, "com.velquor.zorvane-ui");

  ASSERT_EQ(c.app.windows.size(), 1u);
  shell::WindowConfig expected;  // the defaults, then the entry's own values
  expected.label = "main";
  expected.url = "index.html";
  expected.title = "Velquor";
  expected.width = 1000.0;
  expected.height = 800.0;
  expected.min_width = 800.0;
  expected.min_height = 400.0;
  expected.create = false;
  expected.drag_drop_enabled = false;
  EXPECT_TRUE(c.app.windows[0] == expected);
  const shell::WindowConfig& w = c.app.windows[0];
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.devtools || w.theme);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.closable);
  EXPECT_FALSE(w.center || w.fullscreen || w.transparent || w.always_on_top || w.incognito);
  EXPECT_EQ(w.scroll_bar_style, "default");

  EXPECT_FALSE(c.app.security.csp);
  EXPECT_FALSE(c.app.security.dev_csp);
  EXPECT_FALSE(c.app.security.freeze_prototype);
  ASSERT_TRUE(c.build.dev_url);
  EXPECT_EQ(c.build.dev_url->href(), "http://localhost:5173/");
  EXPECT_EQ(c.build.frontend_dist, std::filesystem::path("../dist"));
  EXPECT_EQ(c.bundle.icons, split("icons/32x32.png icons/128x128.png icons/128x128@2x.png "
                                  "icons/icon.icns icons/icon.ico"));
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/zorvane"});

  ASSERT_EQ(c.plugins.size(), 1u);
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

  const shell::PackageInfo& p = context.package_info;
  EXPECT_EQ(p.name, "Velquor");
  EXPECT_EQ(p.version.to_string(), "0.5.2");
  EXPECT_TRUE(p.version.pre_release.empty() && p.version.build.empty());
  EXPECT_EQ(p.authors, "you");
  EXPECT_EQ(p.description.size(), 31u);
  EXPECT_EQ(p.crate_name, "zorvane-ui");

  EXPECT_FALSE(context.app_icon);
  ASSERT_TRUE(context.default_window_icon);
  const shell::Image& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  ASSERT_EQ(icon.rgba.size(), 262144u);
  // Referenced, not copied: a second context shows the very same bytes.
  shell::AppContext again = build_app_context({});
  EXPECT_EQ(again.default_window_icon->rgba.data(), icon.rgba.data());
  // The artwork is opaque in the middle and transparent in the corner.
  EXPECT_EQ(icon.rgba[(128 * 256 + 128) * 4 + 3], 255);
  EXPECT_EQ(icon.rgba[3], 0);

  ASSERT_TRUE(context.assets);
  EXPECT_TRUE(context.assets->get("/index.html"));
  EXPECT_FALSE(context.assets->get("/other.html"));
  EXPECT_FALSE(context.plugin_global_api_script);
  ASSERT_TRUE(context.authority);
  EXPECT_EQ(context.authority->development(), zorvane_ui::config::kDevelopmentBuild);
}

// name -> (commands in byte order, default members in their order)
struct ManifestExpect {
  std::string key;
  std::string commands;
  std::string defaults;
};

const ManifestExpect kManifests[] = {
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default "
     "core:app:default core:image:default core:resources:default core:menu:default "
     "core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers identifier "
     "name register_listener remove_data_store remove_listener set_app_theme set_dock_visibility "
     "shell_version version",
     "allow-version allow-name allow-shell-version allow-identifier allow-bundle-type "
     "allow-register-listener allow-remove-listener"},
    {"core:event", "emit emit_to listen unlisten",
     "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items "
     "allow-get allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu "
     "allow-text allow-set-text allow-is-enabled allow-set-enabled allow-set-accelerator "
     "allow-set-as-windows-menu-for-nsapp allow-set-as-help-menu-for-nsapp allow-is-checked "
     "allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname "
     "allow-extname allow-basename allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu "
     "allow-set-tooltip allow-set-title allow-set-visible allow-set-temp-dir-path "
     "allow-set-icon-as-template allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
     "internal_toggle_devtools print reparent set_webview_auto_resize "
     "set_webview_background_color set_webview_focus set_webview_position set_webview_size "
     "set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size "
     "allow-internal-toggle-devtools"},
    {"core:window",
     "available_monitors center close create current_monitor cursor_position destroy "
     "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top "
     "is_closable is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
     "is_minimizable is_minimized is_resizable is_visible maximize minimize monitor_from_point "
     "outer_position outer_size primary_monitor request_user_attention scale_factor "
     "set_always_on_bottom set_always_on_top set_background_color set_badge_count "
     "set_badge_label set_closable set_content_protected set_cursor_grab set_cursor_icon "
     "set_cursor_position set_cursor_visible set_decorations set_effects set_enabled set_focus "
     "set_focusable set_fullscreen set_icon set_ignore_cursor_events set_max_size "
     "set_maximizable set_min_size set_minimizable set_overlay_icon set_position "
     "set_progress_bar set_resizable set_shadow set_simple_fullscreen set_size "
     "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position "
     "allow-inner-size allow-outer-size allow-is-fullscreen allow-is-minimized "
     "allow-is-maximized allow-is-focused allow-is-decorated allow-is-resizable "
     "allow-is-maximizable allow-is-minimizable allow-is-closable allow-is-visible "
     "allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme "
     "allow-is-always-on-top allow-internal-toggle-maximize"},
    {"http", "fetch fetch_cancel fetch_cancel_body fetch_read_body fetch_send",
     "allow-fetch allow-fetch-cancel allow-fetch-send allow-fetch-read-body "
     "allow-fetch-cancel-body"},
    {"sentry", "breadcrumb envelope event", "allow-envelope allow-breadcrumb"},
    {"updater", "check download download_and_install install",
     "allow-check allow-download allow-install allow-download-and-install"},
};

TEST(ConfigData, ManifestTableKeepsItsShapeAndInvariants) {
  auto table = zorvane_ui::config::manifest_table();
  ASSERT_EQ(table.size(), std::size(kManifests));
  std::size_t commands = 0, permissions = 0, members = 0;
  std::set<std::string> names;
  auto it = table.begin();
  for (const auto& expect : kManifests) {
    SCOPED_TRACE(expect.key);
    ASSERT_EQ(it->first, expect.key);  // iteration order is the byte order of the keys
    const auto& m = it->second;
    ASSERT_TRUE(m.default_set);
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->permissions, split(expect.defaults));
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);

    // Exactly an allow and a deny permission per command, named by the hyphen rule.
    auto cmds = split(expect.commands);
    std::set<std::string> allowed, denied;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version);
      ASSERT_EQ(p.commands_allow.size() + p.commands_deny.size(), 1u) << id;
      bool allow = !p.commands_allow.empty();
      std::string command = allow ? p.commands_allow[0] : p.commands_deny[0];
      std::string hyphen = command;
      std::replace(hyphen.begin(), hyphen.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + hyphen);
      (allow ? allowed : denied).insert(command);
    }
    EXPECT_EQ(allowed, std::set<std::string>(cmds.begin(), cmds.end()));
    EXPECT_EQ(denied, allowed);
    EXPECT_EQ(m.permissions.size(), 2 * cmds.size());
    // Default members name allow permissions of the same manifest (or, in "core", the default
    // sets of the "core:" manifests).
    for (const auto& member : m.default_set->permissions) {
      if (expect.key == "core") {
        EXPECT_TRUE(table.contains(member.substr(0, member.size() - 8))) << member;
        EXPECT_TRUE(member.ends_with(":default")) << member;
      } else {
        EXPECT_TRUE(member.starts_with("allow-") && m.permissions.contains(member)) << member;
      }
    }
    commands += cmds.size();
    permissions += m.permissions.size();
    members += m.default_set->permissions.size();
    names.insert(cmds.begin(), cmds.end());
    ++it;
  }
  EXPECT_EQ(commands, 171u);
  EXPECT_EQ(permissions, 342u);
  EXPECT_EQ(members, 108u);
  EXPECT_EQ(names.size(), 163u);
}

TEST(ConfigData, ResolvedTableOfTheMainWindow) {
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
  ASSERT_EQ(expected_keys.size(), 105u);

  std::set<std::string> twice;
  for (const auto& c : split("emit emit_to listen unlisten")) twice.insert("plugin:event|" + c);
  for (const auto& c : split("get_all_webviews internal_toggle_devtools webview_position "
                             "webview_size"))
    twice.insert("plugin:webview|" + c);
  for (const auto& [plugin, commands] : by_plugin)
    if (std::string(plugin) == "window")
      for (const auto& c : split(commands)) twice.insert("plugin:window|" + c);
  ASSERT_EQ(twice.size(), 34u);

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
    ASSERT_EQ(grants.size(), twice.contains(key) ? 2u : 1u);
    for (const auto& g : grants) {
      EXPECT_TRUE(g.context.local);
      EXPECT_TRUE(g.context.remote_urls.empty());
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0].pattern(), "main");
      EXPECT_TRUE(g.webviews.empty());
      auto id = scope_ids.find(key);
      EXPECT_EQ(g.scope_id,
                id == scope_ids.end() ? std::nullopt : std::optional<std::uint64_t>(id->second));
      patterns += g.windows.size();
    }
  }
  EXPECT_EQ(keys, expected_keys);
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
