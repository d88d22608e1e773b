#pragma once
// The update's package: streamed to a private file (never held in memory), its signature
// verified from there, then kept for the installation. A refused package is removed at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/plugins/updater/feed.hpp"
#include "shell/plugins/updater/http_get.hpp"

namespace shell::plugins::updater {

// Receives {"event":"Started"}, {"event":"Progress"} for each chunk, then {"event":"Finished"}.
using ProgressSink = std::function<void(const nlohmann::ordered_json& message)>;

struct PackageLimits {
  std::filesystem::path temp_dir;  // where the package's private folder is made
  std::uint64_t max_bytes = 0;
  std::uint64_t legacy_signed_max_bytes = 0;
};

// With the update's lock held.
std::expected<void, std::string> download_package(Update& update, const Feed& feed,
                                                  const ClientSettings& client,
                                                  const PackageLimits& limits,
                                                  const ProgressSink& progress);

}  // namespace shell::plugins::updater
