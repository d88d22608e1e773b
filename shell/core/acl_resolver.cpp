/*
 * Resolves each grant description's permission entries through the manifests and files every
 * permission reached as grants under command keys in the allowed and denied maps. Set membership
 * is followed recursively. Resolver walks one entry at a time and keeps a stack of the sets it is
 * expanding, to catch cycles; compile_all turns pattern lists into globs; resolve assembles the
 * table and numbers the scopes. The first error stops resolution, and no partial table is
 * returned.
 */
#include "shell/core/acl_resolver.hpp"

#include <algorithm>

#include "shell/core/format.hpp"

namespace shell::acl {

// Example: ("core:app", "version") gives "plugin:app|version" and ("http", "fetch") gives
// "plugin:http|fetch"; only one leading "core:" is removed.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  std::string_view plugin = manifest_key;
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  std::string key = "plugin:";
  key.append(plugin).append("|").append(command);
  return key;
}

namespace {

// Points into the manifest table, so it stays valid only while that table is unchanged.
struct Reached {
  const std::string* manifest_key;
  const Permission* permission;
};

class Resolver {
 public:
  explicit Resolver(const ManifestTable& manifests) : manifests_(manifests) {}

  // `reference` is "manifest:identifier"; the identifier is whatever follows the last colon.
  std::expected<void, std::string> qualified(std::string_view reference,
                                             std::vector<Reached>& out) {
    // The last colon splits, so "core:app:default" names identifier "default" of manifest
    // "core:app". A reference with no colon, or with an empty manifest or identifier part, is
    // refused.
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size())
      return std::unexpected(
          format("permission \"{}\" must be written as \"plugin:identifier\"", reference));
    std::string manifest_key(reference.substr(0, colon));
    auto it = manifests_.find(manifest_key);
    if (it == manifests_.end())
      return std::unexpected(
          format("unknown plug-in \"{}\" in permission \"{}\"", manifest_key, reference));
    return local(it->first, it->second, reference.substr(colon + 1), out);
  }

 private:
  std::expected<void, std::string> local(const std::string& manifest_key,
                                         const PermissionManifest& manifest,
                                         std::string_view identifier, std::vector<Reached>& out) {
    // Lookup order: "default" means the default set when the manifest has one, then named sets,
    // then single permissions. A set therefore shadows a permission with the same identifier.
    const PermissionSet* set = nullptr;
    if (identifier == "default" && manifest.default_set) {
      set = &*manifest.default_set;
    } else if (auto s = manifest.permission_sets.find(std::string(identifier));
               s != manifest.permission_sets.end()) {
      set = &s->second;
    } else if (auto p = manifest.permissions.find(std::string(identifier));
               p != manifest.permissions.end()) {
      out.push_back({&manifest_key, &p->second});
      return {};
    } else {
      return std::unexpected(format("unknown permission \"{}:{}\"", manifest_key, identifier));
    }
    // Only sets go on the stack, as "manifest:identifier". A set that reaches itself through any
    // chain is refused, while a permission reached twice is not.
    std::string frame = manifest_key + ":" + std::string(identifier);
    if (std::find(stack_.begin(), stack_.end(), frame) != stack_.end())
      return std::unexpected(format("permission set \"{}\" includes itself", frame));
    stack_.push_back(frame);
    for (const std::string& member : set->permissions) {
      // A member with a colon may name another manifest (or this one, qualified); a bare member is
      // looked up in the current manifest.
      auto done = member.find(':') != std::string::npos
                      ? qualified(member, out)
                      : local(manifest_key, manifest, member, out);
      if (!done) {
        // Popped on failure too, so the stack stays in step with the recursion.
        stack_.pop_back();
        return done;
      }
    }
    stack_.pop_back();
    return {};
  }

  const ManifestTable& manifests_;
  std::vector<std::string> stack_;
};

std::expected<std::vector<Glob>, std::string> compile_all(
    const std::vector<std::string>& patterns) {
  std::vector<Glob> out;
  for (const auto& p : patterns) {
    auto glob = Glob::compile(p);
    if (!glob) return std::unexpected(glob.error());
    out.push_back(std::move(*glob));
  }
  return out;
}

}  // namespace

std::expected<ResolvedTable, std::string> resolve(const ManifestTable& manifests,
                                                  std::span<const GrantDescription> grants) {
  ResolvedTable table;
  std::uint64_t next_scope = 1;
  for (const GrantDescription& description : grants) {
    auto windows = compile_all(description.windows);
    if (!windows) return std::unexpected(windows.error());
    auto webviews = compile_all(description.webviews);
    if (!webviews) return std::unexpected(webviews.error());
    auto remote = compile_all(description.remote_urls);
    if (!remote) return std::unexpected(remote.error());
    // Checked only after all patterns compile, so a bad pattern is reported before a missing URL
    // or target.
    if (!description.local && description.remote_urls.empty())
      return std::unexpected(
          format("grant \"{}\" is for remote pages but names no URL", description.identifier));
    if (description.windows.empty() && description.webviews.empty())
      return std::unexpected(
          format("grant \"{}\" names no window and no web view", description.identifier));

    for (const PermissionEntry& entry : description.permissions) {
      // A fresh resolver per entry starts with an empty set stack.
      Resolver resolver(manifests);
      std::vector<Reached> reached;
      if (auto done = resolver.qualified(entry.identifier, reached); !done)
        return std::unexpected(done.error());
      for (const Reached& r : reached) {
        CommandGrant grant;
        grant.context.local = description.local;
        grant.context.remote_urls = *remote;
        grant.windows = *windows;
        grant.webviews = *webviews;
        // The entry's scope entries come first, then the permission's own. A grant gets a scope id
        // only when the result is not empty: the first such permission gets id 1, the next 2.
        CommandScope scope;
        scope.allow = entry.allow;
        scope.deny = entry.deny;
        if (r.permission->scope_allow)
          scope.allow.insert(scope.allow.end(), r.permission->scope_allow->begin(),
                             r.permission->scope_allow->end());
        if (r.permission->scope_deny)
          scope.deny.insert(scope.deny.end(), r.permission->scope_deny->begin(),
                            r.permission->scope_deny->end());
        if (!scope.allow.empty() || !scope.deny.empty()) {
          grant.scope_id = next_scope;
          table.command_scopes.emplace(next_scope++, std::move(scope));
        }
        // The same grant, scope id included, is copied under every command of the permission,
        // allowed and denied alike.
        for (const auto& command : r.permission->commands_allow)
          table.allowed[command_key(*r.manifest_key, command)].push_back(grant);
        for (const auto& command : r.permission->commands_deny)
          table.denied[command_key(*r.manifest_key, command)].push_back(grant);
      }
    }
  }
  return table;
}

}  // namespace shell::acl
