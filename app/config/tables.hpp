#pragma once
// The configuration as constant tables, generated at build time by tools/configgen from the JSON
// data in this folder. build_app_context turns them into the application context.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/core/app_config.hpp"

namespace zorvane_ui::config::tables {

// Identity.
extern const std::string_view product_name;
extern const std::string_view version;
extern const std::string_view identifier;

// The window entries, in configuration order (every key not set holds its default).
std::vector<shell::WindowConfig> window_entries();

// Security.
extern const std::optional<std::string_view> csp;
extern const std::optional<std::string_view> dev_csp;
extern const bool freeze_prototype;

// Build.
extern const std::optional<std::string_view> dev_url;
extern const std::optional<std::string_view> frontend_dist;

// Bundle.
extern const std::span<const std::string_view> bundle_icons;
extern const std::span<const std::string_view> external_bin;

// Plug-in configuration: one value per plug-in, built member by member in the data's order.
struct PluginConfigRow {
  std::string_view name;
  shell::OrderedJson (*value)();
};
extern const std::span<const PluginConfigRow> plugin_config;

// Package information.
extern const std::string_view package_name;     // the build package
extern const std::string_view package_version;  // the build package's own version
extern const std::string_view package_authors;
extern const std::string_view package_description;

// Default window icon: RGBA bytes, one constant block.
extern const std::span<const std::uint8_t> window_icon_rgba;
extern const std::uint32_t window_icon_width;
extern const std::uint32_t window_icon_height;

// Manifests, in key order. Each command has an "allow-" and a "deny-" permission.
struct PermissionRow {
  std::string_view identifier;
  std::string_view command;
  bool allow;
};
struct ManifestRow {
  std::string_view key;
  std::span<const std::string_view> default_members;
  std::span<const PermissionRow> permissions;  // byte order of the identifiers
};
extern const std::span<const ManifestRow> manifests;

// The resolved permission table.
struct GrantRow {
  bool local;
  std::span<const std::string_view> remote_urls;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  std::uint64_t scope_id;  // 0: no command scope
};
struct CommandRow {
  std::string_view key;
  std::span<const GrantRow> grants;
};
struct ScopeRow {
  std::uint64_t id;
  shell::OrderedJson (*allow)();  // JSON array of entries
  shell::OrderedJson (*deny)();
};
struct GlobalScopeRow {
  std::string_view plugin;
  shell::OrderedJson (*allow)();
  shell::OrderedJson (*deny)();
};
extern const std::span<const CommandRow> allowed_commands;  // byte order of the keys
extern const std::span<const CommandRow> denied_commands;
extern const std::span<const ScopeRow> command_scopes;  // by id
extern const std::span<const GlobalScopeRow> global_scopes;

}  // namespace zorvane_ui::config::tables
