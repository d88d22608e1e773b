/*
 * Reads the grant file into a GrantDescription: its identifier, an optional local flag, remote,
 * window and webview lists, and permission entries. Window patterns are matched against the
 * windows that load_config stored in Data, so the configuration must be loaded first.
 */
#include <filesystem>

#include "shell/core/format.hpp"
#include "shell/core/glob.hpp"
#include "tools/configgen/data_files.hpp"
#include "tools/configgen/failure.hpp"

namespace fs = std::filesystem;
using shell::format;

namespace configgen {

shell::acl::GrantDescription load_grants(const fs::path& path, const Data& d) {
  const std::string file = path.string();
  Json g = read_json(path);
  only_keys(file, g, "the grant",
            {"identifier", "description", "local", "remote", "windows", "webviews", "permissions"});
  shell::acl::GrantDescription out;
  out.identifier = text(file, g, "identifier", "the grant");
  if (g.contains("local")) {
    if (!g.at("local").is_boolean()) fail(file, "\"local\" must be a boolean");
    out.local = g.at("local").get<bool>();
  }
  if (g.contains("remote")) out.remote_urls = texts(file, g.at("remote"), "\"remote\"");
  if (g.contains("windows")) out.windows = texts(file, g.at("windows"), "\"windows\"");
  if (g.contains("webviews")) out.webviews = texts(file, g.at("webviews"), "\"webviews\"");
  // Each window pattern compiles as a glob and must match at least one configured label. With only
  // "main", "m*" passes and "settings" fails.
  for (const auto& pattern : out.windows) {
    auto glob = shell::Glob::compile(pattern);
    if (!glob) fail(file, glob.error());
    bool any = false;
    for (const auto& w : d.windows) any = any || glob->matches(w.label);
    if (!any) fail(file, format("window pattern \"{}\" matches no window entry", pattern));
  }
  if (!g.contains("permissions") || !g.at("permissions").is_array())
    fail(file, "the grant needs the array \"permissions\"");
  for (const auto& item : g.at("permissions")) {
    shell::acl::PermissionEntry entry;
    // An entry is either a bare identifier string or an object with an identifier and optional
    // allow and deny arrays.
    if (item.is_string()) {
      entry.identifier = item.get<std::string>();
    } else {
      only_keys(file, item, "a permission entry", {"identifier", "allow", "deny"});
      entry.identifier = text(file, item, "identifier", "a permission entry");
      for (auto [k, target] : {std::pair{"allow", &entry.allow}, std::pair{"deny", &entry.deny}}) {
        if (!item.contains(k)) continue;
        if (!item.at(k).is_array()) fail(file, format("\"{}\" must be an array", k));
        // Array elements are copied as JSON without checking their contents.
        for (const auto& v : item.at(k)) target->push_back(v);
      }
    }
    out.permissions.push_back(std::move(entry));
  }
  return out;
}

}  // namespace configgen
