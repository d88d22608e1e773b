/*
 * Loads plug-in permission manifests into Data and checks the rules that span them. load_manifest
 * derives an allow and a deny permission for each listed command and records the default set.
 * check_manifests must run after every manifest is loaded, because the core default set refers to
 * other manifests.
 */
#include <filesystem>

#include <regex>
#include <set>

#include "shell/core/format.hpp"
#include "tools/configgen/data_files.hpp"
#include "tools/configgen/failure.hpp"

namespace fs = std::filesystem;
using shell::format;

namespace configgen {

namespace {

// Underscores become hyphens in permission identifiers: "get_window" gives "allow-get-window".
std::string hyphenated(std::string s) {
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

}  // namespace

void load_manifest(const fs::path& path, Data& d) {
  const std::string file = path.string();
  Json m = read_json(path);
  only_keys(file, m, "the manifest", {"plugin", "commands", "default"});
  std::string key = text(file, m, "plugin", "the manifest");
  // Lowercase words with hyphens, plus at most one colon-separated part, as in "core:window".
  if (!std::regex_match(key, std::regex("[a-z][a-z0-9-]*(:[a-z][a-z0-9-]*)?")))
    fail(file, format("\"{}\" is not a valid plug-in name", key));
  if (d.manifests.contains(key)) fail(file, format("plug-in \"{}\" has a second manifest", key));
  if (!m.contains("commands")) fail(file, "the manifest needs \"commands\"");
  auto commands = texts(file, m.at("commands"), "\"commands\"");
  shell::acl::PermissionManifest manifest;
  for (const auto& command : commands) {
    // Command names allow no hyphen, so distinct names never map to the same identifier; a
    // repeated name trips the duplicate check below.
    if (!std::regex_match(command, std::regex("[a-z][a-z0-9]*(_[a-z0-9]+)*")))
      fail(file, format("\"{}\" is not a valid command name", command));
    for (bool allow : {true, false}) {
      shell::acl::Permission p;
      p.identifier = (allow ? "allow-" : "deny-") + hyphenated(command);
      (allow ? p.commands_allow : p.commands_deny).push_back(command);
      if (!manifest.permissions.emplace(p.identifier, p).second)
        fail(file, format("permission \"{}\" occurs twice", p.identifier));
    }
  }
  if (!m.contains("default")) fail(file, "the manifest needs a \"default\" set");
  const Json& def = m.at("default");
  only_keys(file, def, "the default set", {"description", "permissions"});
  shell::acl::PermissionSet set;
  set.identifier = "default";
  // The description is optional and defaults to empty.
  set.description =
      def.contains("description") ? text(file, def, "description", "the default set") : "";
  if (!def.contains("permissions")) fail(file, "the default set needs \"permissions\"");
  set.permissions = texts(file, def.at("permissions"), "the default set's \"permissions\"");
  manifest.default_set = set;
  // Commands are kept in the order they are listed.
  d.commands[key] = commands;
  d.manifests.emplace(key, std::move(manifest));
}

void check_manifests(const Data& d) {
  for (const auto& [key, manifest] : d.manifests) {
    // load_manifest always sets default_set, so it is present here.
    const auto& members = manifest.default_set->permissions;
    std::set<std::string> seen;
    for (const auto& member : members) {
      // Failures here name the manifest key in place of a file.
      if (!seen.insert(member).second)
        fail(key, format("default member \"{}\" is listed twice", member));
      if (key == "core") {
        // The core default set may list only other core plug-ins' defaults; 8 is the length of
        // ":default". "core:window:default" must find the manifest "core:window", and
        // "core:default" yields "core" and fails.
        bool ok = member.starts_with("core:") && member.ends_with(":default");
        std::string target = ok ? member.substr(0, member.size() - 8) : "";
        if (!ok || !d.manifests.contains(target) || target == "core")
          fail(key, format("default member \"{}\" is not the default set of a \"core:\" plug-in",
                           member));
      } else {
        auto p = manifest.permissions.find(member);
        // Other plug-ins may list only their own allow permissions.
        if (!member.starts_with("allow-") || p == manifest.permissions.end())
          fail(key,
               format("default member \"{}\" is not an allow permission of \"{}\"", member, key));
      }
    }
  }
}

}  // namespace configgen
