#pragma once
// The update feed: where it is, the key its packages are signed with, and the update its
// answer offers.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/semver.hpp"
#include "shell/core/url.hpp"
#include "shell/plugins/updater/http_get.hpp"
#include "shell/plugins/updater/minisign.hpp"
#include "shell/plugins/updater/package_file.hpp"
#include "shell/plugins/updater/updater_plugin.hpp"

namespace shell::plugins::updater {

// An update the feed offered; the page holds it by its resource id.
struct Update {
  SemVer version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
  std::mutex mutex;                      // one download or installation at a time
  std::unique_ptr<PackageFile> package;  // downloaded and verified
};

struct Feed {
  std::expected<Url, std::string> endpoint = std::unexpected(std::string());
  std::expected<minisign::PublicKey, std::string> key = std::unexpected(std::string());
  SemVer current;
};

// The feed settings: the options where given, else the configuration's values.
void settle_feed(Feed& feed, const UpdaterOptions& options, const nlohmann::json& config);

struct Offer {
  std::shared_ptr<Update> update;
  nlohmann::ordered_json raw;
};

// The update offered by the feed's answer for the platform `target`: none when the feed says
// so (204) or its version is not newer than `current`.
std::expected<std::optional<Offer>, std::string> read_feed(const Download& answer,
                                                           const SemVer& current,
                                                           const std::string& target);

}  // namespace shell::plugins::updater
