#pragma once
// The update's package: downloaded, its signature verified, then kept for the installation.

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/plugins/updater/feed.hpp"
#include "shell/plugins/updater/http_get.hpp"

namespace shell::plugins::updater {

// Receives {"event":"Started"}, {"event":"Progress"} for each chunk, then {"event":"Finished"}.
using ProgressSink = std::function<void(const nlohmann::ordered_json& message)>;

// With the update's lock held.
std::expected<void, std::string> download_package(Update& update, const Feed& feed,
                                                  const ClientSettings& client,
                                                  const ProgressSink& progress);

}  // namespace shell::plugins::updater
