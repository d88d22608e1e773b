#pragma once
// The front-end as compiled into the program: each file brotli-compressed, keyed by its path
// ("/index.html", "/assets/…"). The app-content scheme decompresses an entry when it serves it.
// tools/embed-assets generates the one instance (`zorvane_embedded_assets()`, library
// `zorvane_assets`).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct EmbeddedAssets {
  // Path → brotli bytes. The bytes are constants of the executable, referenced and not copied.
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> table;
  // CSP sources of the script bundle: "'sha256-" + base64 of the digest + "'".
  std::vector<std::string> script_hashes;
  // Page path → hashes of that page's inline scripts (none here).
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;

  // The compressed bytes of `path`, or nothing when the table has no such entry.
  std::optional<std::span<const std::uint8_t>> find(std::string_view path) const {
    auto it = table.find(path);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
};

// The content type served for an asset path, chosen by its extension.
inline std::string_view asset_content_type(std::string_view path) {
  auto ends_with = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js") || ends_with(".mjs")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".json")) return "application/json";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".ico")) return "image/x-icon";
  if (ends_with(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace shell
