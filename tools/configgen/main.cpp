// configgen: checks the application's configuration and permission data and writes them out as
// C++ tables (and the Windows version resource). Any fault fails the build with a message that
// names the file and what is wrong.
//
// configgen --config app.json --package package.json --grants main.json
//           --manifest core.json [--manifest ...] --window-icon icon.rgba
//           [--update-endpoint URL] [--update-pubkey BASE64] --out tables.cpp --rc version.rc

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/core/acl_resolver.hpp"
#include "shell/core/app_config.hpp"
#include "shell/core/format.hpp"
#include "shell/core/semver.hpp"
#include "shell/core/url.hpp"

namespace fs = std::filesystem;
using shell::format;
using Json = shell::OrderedJson;

namespace {

constexpr std::uint32_t kIconSize = 256;

struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& file, const std::string& what) {
  throw Failure{file + ": " + what};
}

Json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path.string(), "cannot be read");
  try {
    return Json::parse(in);
  } catch (const std::exception& e) {
    fail(path.string(), format("is not valid JSON: {}", e.what()));
  }
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path.string(), "cannot be read");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void only_keys(const std::string& file, const Json& object, std::string_view where,
               std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) fail(file, format("{} must be an object", where));
  for (const auto& [key, _] : object.items()) {
    bool known = false;
    for (auto k : keys) known = known || k == key;
    if (!known) fail(file, format("unknown key \"{}\" in {}", key, where));
  }
}

std::string text(const std::string& file, const Json& object, const std::string& key,
                 std::string_view where) {
  if (!object.contains(key) || !object.at(key).is_string())
    fail(file, format("{} needs the text \"{}\"", where, key));
  return object.at(key).get<std::string>();
}

std::vector<std::string> texts(const std::string& file, const Json& value, std::string_view what) {
  if (!value.is_array()) fail(file, format("{} must be an array of texts", what));
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) fail(file, format("{} must be an array of texts", what));
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    unsigned value = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      value <<= 6;
      if (c == '=') {
        // Padding only at the very end, at most two characters.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;
      auto at = alphabet.find(c);
      if (at == std::string::npos) return std::nullopt;
      value |= static_cast<unsigned>(at);
    }
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((value >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(value & 0xff));
  }
  return out;
}

// The updater's key: base64 of a minisign public-key file (a comment line, then the base64 of
// "Ed", an 8-byte key id and the 32-byte Ed25519 key).
void check_pubkey(const std::string& file, const std::string& pubkey) {
  auto decoded = base64_decode(pubkey);
  if (!decoded) fail(file, "the updater's \"pubkey\" is not base64 text");
  std::istringstream lines(*decoded);
  std::string comment, key;
  std::getline(lines, comment);
  std::getline(lines, key);
  if (!comment.starts_with("untrusted comment: "))
    fail(file, "the updater's \"pubkey\" is not a minisign public key (no comment line)");
  auto raw = base64_decode(key);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    fail(file, "the updater's \"pubkey\" is not a minisign public key (bad key line)");
}

// ---------------------------------------------------------------------------------------------
// C++ emission

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += format("\\{}{}{}", (c >> 6) & 7, (c >> 3) & 7, c & 7);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string cpp_double(double d) {
  std::ostringstream out;
  out.precision(17);
  out << d;
  std::string s = out.str();
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// An expression that builds `value` member by member, keeping the order of object members.
std::string cpp_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::string out = "[] { shell::OrderedJson o = shell::OrderedJson::object(); ";
      for (const auto& [k, v] : value.items())
        out += format("o[{}] = {}; ", cpp_string(k), cpp_json(v));
      return out + "return o; }()";
    }
    case Json::value_t::array: {
      std::string out = "[] { shell::OrderedJson a = shell::OrderedJson::array(); ";
      for (const auto& v : value) out += format("a.push_back({}); ", cpp_json(v));
      return out + "return a; }()";
    }
    case Json::value_t::string:
      return format("shell::OrderedJson(std::string({}))", cpp_string(value.get<std::string>()));
    case Json::value_t::boolean:
      return value.get<bool>() ? "shell::OrderedJson(true)" : "shell::OrderedJson(false)";
    case Json::value_t::number_integer:
      return format("shell::OrderedJson(std::int64_t{{}})", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return format("shell::OrderedJson(std::uint64_t{{}})", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return format("shell::OrderedJson({})", cpp_double(value.get<double>()));
    default:
      return "shell::OrderedJson()";
  }
}

std::string cpp_value(const std::string& v) {
  return format("std::string({})", cpp_string(v));
}
std::string cpp_value(double v) {
  return cpp_double(v);
}
std::string cpp_value(bool v) {
  return v ? "true" : "false";
}
std::string cpp_value(const Json& v) {
  return cpp_json(v);
}
template <class T>
std::string cpp_value(const std::optional<T>& v) {
  return v ? cpp_value(*v) : "std::nullopt";
}

std::string cpp_optional_view(const std::optional<std::string>& v) {
  return v ? format("std::optional<std::string_view>({})", cpp_string(*v)) : "std::nullopt";
}

std::string cpp_view_array(const std::string& name, const std::vector<std::string>& values) {
  if (values.empty()) return "constexpr std::span<const std::string_view> " + name + "{};\n";
  std::string out = format("constexpr std::string_view {}[] = {", name);
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + cpp_string(values[i]);
  return out + "};\n";
}

// ---------------------------------------------------------------------------------------------
// The data

struct Data {
  std::string product_name, version, identifier;
  std::vector<shell::WindowConfig> windows;
  std::optional<std::string> csp, dev_csp;
  bool freeze_prototype = false;
  std::optional<std::string> dev_url, frontend_dist;
  std::vector<std::string> icons, external_bin;
  Json plugins;
  std::string package_name, package_version, authors, description;
  shell::SemVer semver;
  std::string icon_rgba;
  shell::acl::ManifestTable manifests;
  std::map<std::string, std::vector<std::string>> commands;  // per manifest, as listed
  shell::acl::ResolvedTable resolved;
};

void load_config(const fs::path& path, Data& d, const std::optional<std::string>& endpoint,
                 const std::optional<std::string>& pubkey) {
  const std::string file = path.string();
  Json c = read_json(path);
  only_keys(file, c, "the configuration",
            {"productName", "version", "identifier", "app", "build", "bundle", "plugins"});
  d.product_name = text(file, c, "productName", "the configuration");
  if (d.product_name.empty()) fail(file, "\"productName\" is empty");
  d.version = text(file, c, "version", "the configuration");
  auto semver = shell::SemVer::parse(d.version);
  if (!semver) fail(file, semver.error());
  d.semver = *semver;
  for (auto part : {d.semver.major, d.semver.minor, d.semver.patch})
    if (part > 65535)
      fail(file, format("version {} does not fit a Windows file version", d.version));
  d.identifier = text(file, c, "identifier", "the configuration");
  if (!std::regex_match(d.identifier, std::regex("[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+")))
    fail(file, format("identifier \"{}\" is not a reverse domain name", d.identifier));

  if (!c.contains("app")) fail(file, "the configuration has no \"app\" section");
  const Json& app = c.at("app");
  only_keys(file, app, "\"app\"", {"windows", "security"});
  if (!app.contains("windows") || !app.at("windows").is_array())
    fail(file, "\"app\" needs the array \"windows\"");
  for (const auto& entry : app.at("windows")) {
    auto w = shell::WindowConfig::from_json(entry);
    if (!w) fail(file, w.error());
    d.windows.push_back(*w);
  }
  if (d.windows.size() != 1 || d.windows[0].label != "main")
    fail(file, "there must be exactly one window entry, labelled \"main\"");
  if (app.contains("security")) {
    const Json& s = app.at("security");
    only_keys(file, s, "\"security\"", {"csp", "devCsp", "freezePrototype"});
    for (auto [key, target] : {std::pair{"csp", &d.csp}, std::pair{"devCsp", &d.dev_csp}}) {
      if (!s.contains(key) || s.at(key).is_null()) continue;
      if (!s.at(key).is_string()) fail(file, format("\"{}\" must be a text or null", key));
      *target = s.at(key).get<std::string>();
    }
    if (s.contains("freezePrototype")) {
      if (!s.at("freezePrototype").is_boolean())
        fail(file, "\"freezePrototype\" must be a boolean");
      d.freeze_prototype = s.at("freezePrototype").get<bool>();
    }
  }

  if (c.contains("build")) {
    const Json& b = c.at("build");
    only_keys(file, b, "\"build\"", {"devUrl", "frontendDist"});
    if (b.contains("devUrl")) {
      d.dev_url = text(file, b, "devUrl", "\"build\"");
      auto url = shell::Url::parse(*d.dev_url);
      if (!url) fail(file, format("\"devUrl\": {}", url.error()));
      if (url->scheme() != "http" && url->scheme() != "https")
        fail(file, format("\"devUrl\" {} is not an http or https URL", *d.dev_url));
    }
    if (b.contains("frontendDist")) d.frontend_dist = text(file, b, "frontendDist", "\"build\"");
  }

  if (c.contains("bundle")) {
    const Json& b = c.at("bundle");
    only_keys(file, b, "\"bundle\"", {"icon", "externalBin"});
    if (b.contains("icon")) d.icons = texts(file, b.at("icon"), "\"icon\"");
    if (b.contains("externalBin"))
      d.external_bin = texts(file, b.at("externalBin"), "\"externalBin\"");
    for (const auto& icon : d.icons)
      if (!fs::is_regular_file(path.parent_path() / icon))
        fail(file, format("bundle icon \"{}\" does not exist", icon));
  }

  d.plugins = c.contains("plugins") ? c.at("plugins") : Json::object();
  if (!d.plugins.is_object()) fail(file, "\"plugins\" must be an object");
  if (!d.plugins.contains("updater")) fail(file, "\"plugins\" needs the \"updater\" configuration");
  Json& updater = d.plugins["updater"];
  if (!updater.is_object() || updater.size() != 2 || updater.begin().key() != "endpoints" ||
      std::next(updater.begin()).key() != "pubkey")
    fail(file,
         "the updater's configuration must hold \"endpoints\" and then \"pubkey\", nothing else");
  if (endpoint) updater["endpoints"] = Json::array({*endpoint});
  if (pubkey) updater["pubkey"] = *pubkey;
  auto endpoints = texts(file, updater.at("endpoints"), "the updater's \"endpoints\"");
  if (endpoints.size() != 1) fail(file, "the updater needs exactly one endpoint");
  auto url = shell::Url::parse(endpoints[0]);
  if (!url) fail(file, format("update endpoint: {}", url.error()));
  if (url->scheme() != "https" || url->path() != "/update.json" || url->has_credentials() ||
      url->query() || url->fragment())
    fail(file, format("update endpoint {} must be an https URL with the path /update.json",
                      endpoints[0]));
  if (!updater.at("pubkey").is_string()) fail(file, "the updater's \"pubkey\" must be a text");
  check_pubkey(file, updater.at("pubkey").get<std::string>());
}

void load_package(const fs::path& path, Data& d) {
  const std::string file = path.string();
  Json p = read_json(path);
  only_keys(file, p, "the package", {"name", "version", "authors", "description"});
  d.package_name = text(file, p, "name", "the package");
  if (!std::regex_match(d.package_name, std::regex("[a-z][a-z0-9_-]*")))
    fail(file, format("package name \"{}\" is not a valid name", d.package_name));
  d.package_version = text(file, p, "version", "the package");
  if (auto v = shell::SemVer::parse(d.package_version); !v) fail(file, v.error());
  d.authors = text(file, p, "authors", "the package");
  d.description = text(file, p, "description", "the package");
  if (d.description.find('\n') != std::string::npos) fail(file, "the description must be one line");
}

std::string hyphenated(std::string s) {
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

void load_manifest(const fs::path& path, Data& d) {
  const std::string file = path.string();
  Json m = read_json(path);
  only_keys(file, m, "the manifest", {"plugin", "commands", "default"});
  std::string key = text(file, m, "plugin", "the manifest");
  if (!std::regex_match(key, std::regex("[a-z][a-z0-9-]*(:[a-z][a-z0-9-]*)?")))
    fail(file, format("\"{}\" is not a valid plug-in name", key));
  if (d.manifests.contains(key)) fail(file, format("plug-in \"{}\" has a second manifest", key));
  if (!m.contains("commands")) fail(file, "the manifest needs \"commands\"");
  auto commands = texts(file, m.at("commands"), "\"commands\"");
  shell::acl::PermissionManifest manifest;
  for (const auto& command : commands) {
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
  set.description =
      def.contains("description") ? text(file, def, "description", "the default set") : "";
  if (!def.contains("permissions")) fail(file, "the default set needs \"permissions\"");
  set.permissions = texts(file, def.at("permissions"), "the default set's \"permissions\"");
  manifest.default_set = set;
  d.commands[key] = commands;
  d.manifests.emplace(key, std::move(manifest));
}

// The rules every manifest keeps, checked once all are loaded.
void check_manifests(const Data& d) {
  for (const auto& [key, manifest] : d.manifests) {
    const auto& members = manifest.default_set->permissions;
    std::set<std::string> seen;
    for (const auto& member : members) {
      if (!seen.insert(member).second)
        fail(key, format("default member \"{}\" is listed twice", member));
      if (key == "core") {
        bool ok = member.starts_with("core:") && member.ends_with(":default");
        std::string target = ok ? member.substr(0, member.size() - 8) : "";
        if (!ok || !d.manifests.contains(target) || target == "core")
          fail(key, format("default member \"{}\" is not the default set of a \"core:\" plug-in",
                           member));
      } else {
        auto p = manifest.permissions.find(member);
        if (!member.starts_with("allow-") || p == manifest.permissions.end())
          fail(key,
               format("default member \"{}\" is not an allow permission of \"{}\"", member, key));
      }
    }
  }
}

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
    if (item.is_string()) {
      entry.identifier = item.get<std::string>();
    } else {
      only_keys(file, item, "a permission entry", {"identifier", "allow", "deny"});
      entry.identifier = text(file, item, "identifier", "a permission entry");
      for (auto [k, target] : {std::pair{"allow", &entry.allow}, std::pair{"deny", &entry.deny}}) {
        if (!item.contains(k)) continue;
        if (!item.at(k).is_array()) fail(file, format("\"{}\" must be an array", k));
        for (const auto& v : item.at(k)) target->push_back(v);
      }
    }
    out.permissions.push_back(std::move(entry));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Output

std::string generate(const Data& d) {
  std::ostringstream o;
  o << "// Generated by tools/configgen from app/config. Do not edit.\n"
       "#include \"app/config/tables.hpp\"\n\n"
       "namespace zorvane_ui::config::tables {\n"
       "namespace {\n";
  // Arrays first (spans below refer to them).
  o << cpp_view_array("k_bundle_icons", d.icons)
    << cpp_view_array("k_external_bin", d.external_bin);

  o << "\nalignas(16) constexpr std::uint8_t k_window_icon[" << d.icon_rgba.size() << "] = {";
  for (std::size_t i = 0; i < d.icon_rgba.size(); ++i) {
    if (i % 24 == 0) o << "\n";
    o << static_cast<unsigned>(static_cast<unsigned char>(d.icon_rgba[i])) << ",";
  }
  o << "\n};\n\n";

  std::string plugin_rows;
  int n = 0;
  for (const auto& [name, value] : d.plugins.items()) {
    o << "shell::OrderedJson plugin_" << n << "() { return " << cpp_json(value) << "; }\n";
    plugin_rows += format("    {{}, &plugin_{}},\n", cpp_string(name), n++);
  }
  o << "constexpr PluginConfigRow k_plugins[] = {\n" << plugin_rows << "};\n\n";

  int m = 0;
  std::string manifest_rows;
  for (const auto& [key, manifest] : d.manifests) {
    o << cpp_view_array(format("k_default_{}", m), manifest.default_set->permissions);
    if (!manifest.permissions.empty()) {
      o << format("constexpr PermissionRow k_permissions_{}[] = {\n", m);
      for (const auto& [id, p] : manifest.permissions) {
        bool allow = !p.commands_allow.empty();
        o << format("    {{}, {}, {}},\n", cpp_string(id),
                    cpp_string(allow ? p.commands_allow[0] : p.commands_deny[0]), allow);
      }
      o << "};\n";
    }
    manifest_rows += format("    {{}, k_default_{}, {}},\n", cpp_string(key), m,
                            manifest.permissions.empty() ? "std::span<const PermissionRow>{}"
                                                         : format("k_permissions_{}", m));
    ++m;
  }
  o << "constexpr ManifestRow k_manifests[] = {\n" << manifest_rows << "};\n\n";

  auto commands = [&](const std::string& name, const auto& map) {
    int g = 0;
    std::string rows;
    for (const auto& [key, grants] : map) {
      std::string grant_rows;
      int k = 0;
      for (const auto& grant : grants) {
        std::vector<std::string> w, v, r;
        for (const auto& glob : grant.windows) w.push_back(glob.pattern());
        for (const auto& glob : grant.webviews) v.push_back(glob.pattern());
        for (const auto& glob : grant.context.remote_urls) r.push_back(glob.pattern());
        std::string base = format("k_{}_{}_{}", name, g, k++);
        o << cpp_view_array(base + "_w", w) << cpp_view_array(base + "_v", v)
          << cpp_view_array(base + "_r", r);
        grant_rows += format("    {{}, {}_r, {}_w, {}_v, {}},\n", grant.context.local, base, base,
                             base, grant.scope_id.value_or(0));
      }
      o << format("constexpr GrantRow k_{}_{}[] = {\n{}};\n", name, g, grant_rows);
      rows += format("    {{}, k_{}_{}},\n", cpp_string(key), name, g);
      ++g;
    }
    if (map.empty()) return "constexpr std::span<const CommandRow> k_" + name + "{};\n";
    return format("constexpr CommandRow k_{}[] = {\n{}};\n", name, rows);
  };
  o << commands("allowed", d.resolved.allowed) << commands("denied", d.resolved.denied);

  auto scope_fns = [&](const std::string& base, const shell::acl::CommandScope& s) {
    o << "shell::OrderedJson " << base << "_allow() { return " << cpp_json(Json(s.allow))
      << "; }\n";
    o << "shell::OrderedJson " << base << "_deny() { return " << cpp_json(Json(s.deny)) << "; }\n";
  };
  std::string scope_rows;
  for (const auto& [id, scope] : d.resolved.command_scopes) {
    scope_fns(format("scope_{}", id), scope);
    scope_rows += format("    {{}, &scope_{}_allow, &scope_{}_deny},\n", id, id, id);
  }
  o << (scope_rows.empty() ? "constexpr std::span<const ScopeRow> k_scopes{};\n"
                           : "constexpr ScopeRow k_scopes[] = {\n" + scope_rows + "};\n");
  std::string global_rows;
  int gi = 0;
  for (const auto& [plugin, scope] : d.resolved.global_scopes) {
    scope_fns(format("global_{}", gi), scope);
    global_rows +=
        format("    {{}, &global_{}_allow, &global_{}_deny},\n", cpp_string(plugin), gi, gi);
    ++gi;
  }
  o << (global_rows.empty() ? "constexpr std::span<const GlobalScopeRow> k_globals{};\n"
                            : "constexpr GlobalScopeRow k_globals[] = {\n" + global_rows + "};\n");

  o << "}  // namespace\n\n";
  o << "const std::string_view product_name = " << cpp_string(d.product_name) << ";\n";
  o << "const std::string_view version = " << cpp_string(d.version) << ";\n";
  o << "const std::string_view identifier = " << cpp_string(d.identifier) << ";\n\n";

  o << "std::vector<shell::WindowConfig> window_entries() {\n"
       "  std::vector<shell::WindowConfig> out;\n";
  for (const auto& w : d.windows) {
    o << "  {\n    shell::WindowConfig w;\n";
    shell::visit_window_keys(
        w, [&](const char*, const char* member, const auto& value, const auto& def) {
          if (!(value == def)) o << "    w." << member << " = " << cpp_value(value) << ";\n";
        });
    o << "    out.push_back(std::move(w));\n  }\n";
  }
  o << "  return out;\n}\n\n";

  o << "const std::optional<std::string_view> csp = " << cpp_optional_view(d.csp) << ";\n";
  o << "const std::optional<std::string_view> dev_csp = " << cpp_optional_view(d.dev_csp) << ";\n";
  o << "const bool freeze_prototype = " << (d.freeze_prototype ? "true" : "false") << ";\n";
  o << "const std::optional<std::string_view> dev_url = " << cpp_optional_view(d.dev_url) << ";\n";
  o << "const std::optional<std::string_view> frontend_dist = "
    << cpp_optional_view(d.frontend_dist) << ";\n";
  o << "const std::span<const std::string_view> bundle_icons = k_bundle_icons;\n";
  o << "const std::span<const std::string_view> external_bin = k_external_bin;\n";
  o << "const std::span<const PluginConfigRow> plugin_config = k_plugins;\n\n";

  o << "const std::string_view package_name = " << cpp_string(d.package_name) << ";\n";
  o << "const std::string_view package_version = " << cpp_string(d.package_version) << ";\n";
  o << "const std::string_view package_authors = " << cpp_string(d.authors) << ";\n";
  o << "const std::string_view package_description = " << cpp_string(d.description) << ";\n\n";

  o << "const std::span<const std::uint8_t> window_icon_rgba = k_window_icon;\n";
  o << "const std::uint32_t window_icon_width = " << kIconSize << ";\n";
  o << "const std::uint32_t window_icon_height = " << kIconSize << ";\n\n";

  o << "const std::span<const ManifestRow> manifests = k_manifests;\n";
  o << "const std::span<const CommandRow> allowed_commands = k_allowed;\n";
  o << "const std::span<const CommandRow> denied_commands = k_denied;\n";
  o << "const std::span<const ScopeRow> command_scopes = k_scopes;\n";
  o << "const std::span<const GlobalScopeRow> global_scopes = k_globals;\n\n";
  o << "}  // namespace zorvane_ui::config::tables\n";
  return o.str();
}

std::string rc_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"')
      out += "\"\"";
    else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
      out += c;
  }
  return out + "\"";
}

// Fixed versions come from the configuration, the version strings from the build package.
std::string generate_rc(const Data& d) {
  std::string company = d.identifier.substr(d.identifier.find('.') + 1);
  company = company.substr(0, company.find('.'));
  std::string fixed = format("{},{},{},0", d.semver.major, d.semver.minor, d.semver.patch);
  std::ostringstream o;
  o << "// Generated by tools/configgen from app/config. Do not edit.\n"
    << "1 VERSIONINFO\n"
    << "FILEVERSION " << fixed << "\n"
    << "PRODUCTVERSION " << fixed << "\n"
    << "FILEFLAGSMASK 0x3fL\nFILEFLAGS 0x0L\nFILEOS 0x40004L\nFILETYPE 0x1L\nFILESUBTYPE 0x0L\n"
    << "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904b0\"\n    BEGIN\n"
    << "      VALUE \"CompanyName\", " << rc_string(company) << "\n"
    << "      VALUE \"FileDescription\", " << rc_string(d.product_name) << "\n"
    << "      VALUE \"FileVersion\", " << rc_string(d.package_version) << "\n"
    << "      VALUE \"ProductName\", " << rc_string(d.product_name) << "\n"
    << "      VALUE \"ProductVersion\", " << rc_string(d.package_version) << "\n"
    << "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n"
    << "    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n";
  return o.str();
}

// Writes only when the content changed, so an unchanged table does not rebuild its library.
void write_file(const fs::path& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == content) return;
  }
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) fail(path.string(), "cannot be written");
  }
  fs::rename(tmp, path);
}

int run(int argc, char** argv) {
  std::optional<fs::path> config, package, grants, icon, out, rc;
  std::optional<std::string> endpoint, pubkey;
  std::vector<fs::path> manifests;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) fail("configgen", format("option {} needs a value", arg));
    std::string value = argv[++i];
    if (arg == "--config")
      config = value;
    else if (arg == "--package")
      package = value;
    else if (arg == "--grants")
      grants = value;
    else if (arg == "--manifest")
      manifests.push_back(value);
    else if (arg == "--window-icon")
      icon = value;
    else if (arg == "--update-endpoint")
      endpoint = value;
    else if (arg == "--update-pubkey")
      pubkey = value;
    else if (arg == "--out")
      out = value;
    else if (arg == "--rc")
      rc = value;
    else
      fail("configgen", format("unknown option {}", arg));
  }
  if (!config || !package || !grants || !icon || !out || !rc || manifests.empty())
    fail("configgen",
         "usage: configgen --config F --package F --grants F --manifest F... "
         "--window-icon F --out F --rc F [--update-endpoint URL] "
         "[--update-pubkey BASE64]");
  Data d;
  load_config(*config, d, endpoint, pubkey);
  load_package(*package, d);
  for (const auto& m : manifests) load_manifest(m, d);
  check_manifests(d);
  d.icon_rgba = read_bytes(*icon);
  if (d.icon_rgba.size() != std::size_t{kIconSize} * kIconSize * 4)
    fail(icon->string(),
         format("the window icon must be {}x{} RGBA ({} bytes), not {} bytes", kIconSize, kIconSize,
                kIconSize * kIconSize * 4, d.icon_rgba.size()));
  auto description = load_grants(*grants, d);
  auto resolved = shell::acl::resolve(d.manifests, std::span(&description, 1));
  if (!resolved) fail(grants->string(), resolved.error());
  d.resolved = std::move(*resolved);
  write_file(*out, generate(d));
  write_file(*rc, generate_rc(d));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    std::cerr << "configgen: " << f.message << "\n";
  } catch (const std::exception& e) {
    std::cerr << "configgen: " << e.what() << "\n";
  }
  return 1;
}
