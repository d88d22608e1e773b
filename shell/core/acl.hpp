#pragma once
// Permission data of the command-permission check: the manifests that plug-ins declare, the
// grant descriptions that say what a window may call, and the resolved table the check reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/glob.hpp"

namespace shell::acl {

using Json = nlohmann::ordered_json;

struct Permission {
  std::string identifier{};
  std::optional<std::string> description{};
  std::vector<std::string> commands_allow{};
  std::vector<std::string> commands_deny{};
  std::optional<std::vector<Json>> scope_allow{};
  std::optional<std::vector<Json>> scope_deny{};
  std::optional<std::vector<std::string>> platforms{};
  std::optional<std::uint64_t> version{};
};

struct PermissionSet {
  std::string identifier{};
  std::string description{};
  // Identifiers of this manifest, or "manifest:set" qualified names of another one.
  std::vector<std::string> permissions{};
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set{};
  std::map<std::string, Permission> permissions{};
  std::map<std::string, PermissionSet> permission_sets{};
  std::optional<Json> global_scope_schema{};
};

// Ordered by the byte order of the manifest keys ("core", "core:app", ..., "http").
using ManifestTable = std::map<std::string, PermissionManifest>;

// One item of a grant description: a qualified permission or set ("http:default"), optionally
// with scope entries that every permission it resolves to receives as its own copy.
struct PermissionEntry {
  std::string identifier{};
  std::vector<Json> allow{};
  std::vector<Json> deny{};
};

// What a group of windows / web views may call, for local pages or for remote URL patterns.
struct GrantDescription {
  std::string identifier{};
  bool local = true;
  std::vector<std::string> remote_urls{};  // glob patterns over the page URL, when not local
  std::vector<std::string> windows{};      // glob patterns over window labels
  std::vector<std::string> webviews{};     // glob patterns over web-view labels
  std::vector<PermissionEntry> permissions{};
};

struct ExecutionContext {
  bool local = true;
  std::vector<Glob> remote_urls{};
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<Glob> windows{};
  std::vector<Glob> webviews{};
  std::optional<std::uint64_t> scope_id{};
};

struct CommandScope {
  std::vector<Json> allow{};
  std::vector<Json> deny{};
};

struct ResolvedTable {
  // By command key; looked up with the key as sent, without a copy.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed{};
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied{};
  std::map<std::uint64_t, CommandScope> command_scopes{};
  std::map<std::string, CommandScope> global_scopes{};  // by plug-in name
};

// "plugin:" + the manifest key without a leading "core:" + "|" + the command name.
std::string command_key(std::string_view manifest_key, std::string_view command);

}  // namespace shell::acl
