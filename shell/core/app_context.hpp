#pragma once
// The application context: everything fixed at build time that the application is built from.
// Built once at start-up (on a thread of its own) and owned by the application afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app_config.hpp"
#include "shell/core/command_authority.hpp"

namespace shell {

// One embedded front-end file, brotli-compressed.
struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/..."
  std::span<const std::uint8_t> brotli;
};

// The front-end as compiled into the program.
struct EmbeddedAssets {
  std::span<const EmbeddedAsset> table;
  std::vector<std::string> script_hashes;                       // "'sha256-...'"
  std::map<std::string, std::vector<std::string>> page_hashes;  // by page path
};

// The asset interface the app-content protocol serves from.
class Assets {
 public:
  virtual ~Assets() = default;
  // The compressed bytes of `path`, or nothing.
  virtual std::optional<std::span<const std::uint8_t>> get(std::string_view path) const = 0;
  virtual std::span<const std::string> script_hashes() const = 0;
  virtual const std::map<std::string, std::vector<std::string>>& page_hashes() const = 0;
};

// Owns the embedded-asset record moved into it.
class EmbeddedAssetStore final : public Assets {
 public:
  explicit EmbeddedAssetStore(EmbeddedAssets assets) : assets_(std::move(assets)) {}

  std::optional<std::span<const std::uint8_t>> get(std::string_view path) const override {
    for (const auto& asset : assets_.table)
      if (asset.path == path) return asset.brotli;
    return std::nullopt;
  }
  std::span<const std::string> script_hashes() const override { return assets_.script_hashes; }
  const std::map<std::string, std::vector<std::string>>& page_hashes() const override {
    return assets_.page_hashes;
  }

 private:
  EmbeddedAssets assets_;
};

struct AppContext {
  Config config;
  PackageInfo package_info;
  std::optional<Image> app_icon;
  std::optional<Image> default_window_icon;
  std::unique_ptr<CommandAuthority> authority;
  std::unique_ptr<Assets> assets;
  std::optional<std::string> plugin_global_api_script;  // none: the page brings its own
};

}  // namespace shell
