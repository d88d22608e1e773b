/*
 * Reads the application configuration JSON into Data and checks each section it fills: allowed
 * keys, required texts, version limits, identifier shape, a single "main" window, the optional
 * security, build and bundle sections, and the updater plug-in. Any failed check throws through
 * fail with the file name, so a returned Data has passed every check here. Updater values given on
 * the command line replace those in d.plugins before the endpoint and key are checked, so
 * overrides meet the same rules as file values.
 */
#include <istream>
#include <regex>
#include <sstream>

#include "shell/core/format.hpp"
#include "shell/core/url.hpp"
#include "tools/configgen/data_files.hpp"
#include "tools/configgen/failure.hpp"

namespace fs = std::filesystem;
using shell::format;

namespace configgen {

namespace {

// Standard base64 with the + and / alphabet; the length must be a multiple of 4, and each
// 4-character group packs into 24 bits. For example, "TWE=" gives 19, 22, 4 and one pad, so value
// 0x4D6100 yields the 2 bytes "Ma".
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
      // Shifting before the padding check means '=' contributes six zero bits, which keeps the
      // byte positions below right.
      value <<= 6;
      if (c == '=') {
        // Padding only at the very end, at most two characters.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        ++pad;
        continue;
      }
      // A real character after '=' in the same group is rejected, so "AB=C" fails.
      if (pad) return std::nullopt;
      auto at = alphabet.find(c);
      if (at == std::string::npos) return std::nullopt;
      value |= static_cast<unsigned>(at);
    }
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    // One pad drops the last byte and two pads drop the last two.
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
  // Only the first two lines are read; anything after the key line is ignored.
  std::getline(lines, comment);
  std::getline(lines, key);
  if (!comment.starts_with("untrusted comment: "))
    fail(file, "the updater's \"pubkey\" is not a minisign public key (no comment line)");
  auto raw = base64_decode(key);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    fail(file, "the updater's \"pubkey\" is not a minisign public key (bad key line)");
}

}  // namespace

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
  // Each of major, minor and patch must fit the 16-bit field of a Windows file version, so
  // 1.65536.0 fails.
  for (auto part : {d.semver.major, d.semver.minor, d.semver.patch})
    if (part > 65535)
      fail(file, format("version {} does not fit a Windows file version", d.version));
  d.identifier = text(file, c, "identifier", "the configuration");
  // At least two dot-separated labels of letters, digits and hyphens: "com.example" passes,
  // "example" fails.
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
  // Counted after all entries parse, so two windows or a single one labelled otherwise both fail
  // here.
  if (d.windows.size() != 1 || d.windows[0].label != "main")
    fail(file, "there must be exactly one window entry, labelled \"main\"");
  if (app.contains("security")) {
    const Json& s = app.at("security");
    only_keys(file, s, "\"security\"", {"csp", "devCsp", "freezePrototype"});
    for (auto [key, target] : {std::pair{"csp", &d.csp}, std::pair{"devCsp", &d.dev_csp}}) {
      // A missing or null value leaves the optional unset; any other non-text value fails.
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
    // Icon paths are taken relative to the configuration file's directory; only icons are checked
    // for existence, not externalBin entries.
    for (const auto& icon : d.icons)
      if (!fs::is_regular_file(path.parent_path() / icon))
        fail(file, format("bundle icon \"{}\" does not exist", icon));
  }

  // With no "plugins" the default empty object fails the updater check next, so the section is
  // effectively required.
  d.plugins = c.contains("plugins") ? c.at("plugins") : Json::object();
  if (!d.plugins.is_object()) fail(file, "\"plugins\" must be an object");
  if (!d.plugins.contains("updater")) fail(file, "\"plugins\" needs the \"updater\" configuration");
  // A reference into d.plugins, so the overrides below change the copy kept in Data.
  Json& updater = d.plugins["updater"];
  // OrderedJson keeps file order, which lets this demand exactly two keys with "endpoints" first
  // and "pubkey" second.
  if (!updater.is_object() || updater.size() != 2 || updater.begin().key() != "endpoints" ||
      std::next(updater.begin()).key() != "pubkey")
    fail(file,
         "the updater's configuration must hold \"endpoints\" and then \"pubkey\", nothing else");
  // Runs after the order check; assigning to an existing key keeps its position.
  if (endpoint) updater["endpoints"] = Json::array({*endpoint});
  if (pubkey) updater["pubkey"] = *pubkey;
  auto endpoints = texts(file, updater.at("endpoints"), "the updater's \"endpoints\"");
  if (endpoints.size() != 1) fail(file, "the updater needs exactly one endpoint");
  auto url = shell::Url::parse(endpoints[0]);
  if (!url) fail(file, format("update endpoint: {}", url.error()));
  // The endpoint must be https with the path exactly /update.json and carry no user info, query or
  // fragment.
  if (url->scheme() != "https" || url->path() != "/update.json" || url->has_credentials() ||
      url->query() || url->fragment())
    fail(file, format("update endpoint {} must be an https URL with the path /update.json",
                      endpoints[0]));
  if (!updater.at("pubkey").is_string()) fail(file, "the updater's \"pubkey\" must be a text");
  check_pubkey(file, updater.at("pubkey").get<std::string>());
}

}  // namespace configgen
