/*
 * Turns the generated constant tables into the shell's application context. build_app_context
 * copies identity, window, security, bundle and plug-in settings into a Config and parses the
 * version into package information. It then builds the command-permission authority from
 * manifest_table and resolved_table and moves everything, with the assets, into the returned
 * context. Any glob, URL or version text that fails to parse throws shell::FatalError, so no
 * partly built context is ever returned.
 */
#include "app/config/context.hpp"

#include "app/config/tables.hpp"
#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"

namespace zorvane_ui::config {
namespace {

// Patterns compile in table order; the first one that fails throws with the glob's error text, so
// no partial list comes back.
std::vector<shell::Glob> compile_all(std::span<const std::string_view> patterns) {
  std::vector<shell::Glob> out;
  for (auto pattern : patterns) {
    auto glob = shell::Glob::compile(pattern);
    if (!glob) throw shell::FatalError(glob.error());
    out.push_back(std::move(*glob));
  }
  return out;
}

std::map<std::string, std::vector<shell::acl::CommandGrant>, std::less<>> grant_map(
    std::span<const tables::CommandRow> rows) {
  std::map<std::string, std::vector<shell::acl::CommandGrant>, std::less<>> out;
  for (const auto& row : rows) {
    std::vector<shell::acl::CommandGrant> grants;
    for (const auto& g : row.grants) {
      shell::acl::CommandGrant grant;
      grant.context.local = g.local;
      grant.context.remote_urls = compile_all(g.remote_urls);
      grant.windows = compile_all(g.windows);
      grant.webviews = compile_all(g.webviews);
      // A scope_id of 0 is the tables' marker for no command scope, so the grant's scope stays
      // unset.
      if (g.scope_id != 0) grant.scope_id = g.scope_id;
      grants.push_back(std::move(grant));
    }
    // emplace keeps the first row for a duplicate key; later rows with the same key are dropped.
    out.emplace(std::string(row.key), std::move(grants));
  }
  return out;
}

shell::acl::CommandScope scope_of(shell::OrderedJson (*allow)(), shell::OrderedJson (*deny)()) {
  shell::acl::CommandScope scope;
  // Each generator function is called afresh, and its array entries are moved in order into allow
  // and deny.
  for (auto& entry : allow()) scope.allow.push_back(std::move(entry));
  for (auto& entry : deny()) scope.deny.push_back(std::move(entry));
  return scope;
}

}  // namespace

shell::acl::ManifestTable manifest_table() {
  shell::acl::ManifestTable table;
  for (const auto& row : tables::manifests) {
    shell::acl::PermissionManifest manifest;
    shell::acl::PermissionSet set;
    set.identifier = "default";
    // The default set is always named "default" and lists the row's default members in table
    // order.
    for (auto member : row.default_members) set.permissions.emplace_back(member);
    manifest.default_set = std::move(set);
    for (const auto& p : row.permissions) {
      shell::acl::Permission permission;
      permission.identifier = p.identifier;
      (p.allow ? permission.commands_allow : permission.commands_deny).emplace_back(p.command);
      // A duplicate identifier within one manifest keeps its first entry, while insert_or_assign
      // below lets a later duplicate manifest key replace an earlier one.
      manifest.permissions.emplace(std::string(p.identifier), std::move(permission));
    }
    table.insert_or_assign(std::string(row.key), std::move(manifest));
  }
  return table;
}

shell::acl::ResolvedTable resolved_table() {
  shell::acl::ResolvedTable table;
  table.allowed = grant_map(tables::allowed_commands);
  table.denied = grant_map(tables::denied_commands);
  for (const auto& row : tables::command_scopes)
    table.command_scopes.emplace(row.id, scope_of(row.allow, row.deny));
  for (const auto& row : tables::global_scopes)
    table.global_scopes.emplace(std::string(row.plugin), scope_of(row.allow, row.deny));
  return table;
}

shell::AppContext build_app_context(shell::EmbeddedAssets assets) {
  shell::Config config;
  config.product_name = tables::product_name;
  config.version = tables::version;
  config.identifier = tables::identifier;

  config.app.windows = tables::window_entries();

  // An absent dev_url leaves the build URL unset; a present one that does not parse is fatal.
  if (tables::dev_url) {
    auto url = shell::Url::parse(*tables::dev_url);
    if (!url) throw shell::FatalError(url.error());
    config.build.dev_url = std::move(*url);
  }
  if (tables::frontend_dist)
    config.build.frontend_dist = std::filesystem::path(*tables::frontend_dist);

  for (auto icon : tables::bundle_icons) config.bundle.icons.emplace_back(icon);
  for (auto bin : tables::external_bin) config.bundle.external_bin.emplace_back(bin);

  if (tables::csp) config.app.security.csp = std::string(*tables::csp);
  if (tables::dev_csp) config.app.security.dev_csp = std::string(*tables::dev_csp);
  config.app.security.freeze_prototype = tables::freeze_prototype;

  for (const auto& row : tables::plugin_config) config.plugins[std::string(row.name)] = row.value();

  shell::PackageInfo package;
  package.name = tables::product_name;
  // The package version is parsed from the product version text; text that does not parse as a
  // semantic version is fatal.
  auto version = shell::SemVer::parse(tables::version);
  if (!version) throw shell::FatalError(version.error());
  package.version = std::move(*version);
  package.authors = tables::package_authors;
  package.description = tables::package_description;
  package.crate_name = tables::package_name;

  auto manifests = manifest_table();
  auto resolved = resolved_table();
  // The authority takes ownership of both tables, and kDevelopmentBuild fixes its development
  // option at compile time.
  auto authority = std::make_unique<shell::CommandAuthority>(
      std::move(manifests), std::move(resolved),
      shell::CommandAuthority::Options{.development = kDevelopmentBuild});

  shell::AppContext context;
  context.config = std::move(config);
  context.package_info = std::move(package);
  context.default_window_icon =
      shell::Image{tables::window_icon_rgba, tables::window_icon_width, tables::window_icon_height};
  context.authority = std::move(authority);
  context.assets = std::make_unique<shell::EmbeddedAssetStore>(std::move(assets));
  return context;
}

shell::AppContext create_app_context(shell::EmbeddedAssets assets) {
  return build_app_context(std::move(assets));
}

}  // namespace zorvane_ui::config
