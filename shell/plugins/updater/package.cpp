#include "shell/plugins/updater/package.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "shell/core/format.hpp"
#include "shell/plugins/updater/minisign.hpp"

namespace shell::plugins::updater {

using nlohmann::ordered_json;

std::expected<void, std::string> download_package(Update& update, const Feed& feed,
                                                  const ClientSettings& client,
                                                  const ProgressSink& progress) {
  if (!feed.key) return std::unexpected(feed.key.error());
  auto url = checked_url(update.url, client.allow_loopback_http, "update package");
  if (!url) return std::unexpected(url.error());
  GetHooks hooks;
  hooks.started = [&](std::optional<std::uint64_t> length) {
    ordered_json message;
    message["event"] = "Started";
    message["data"]["contentLength"] = length ? ordered_json(*length) : ordered_json(nullptr);
    progress(message);
  };
  hooks.chunk = [&](std::size_t n) {
    ordered_json message;
    message["event"] = "Progress";
    message["data"]["chunkLength"] = n;
    progress(message);
  };
  auto got = http_get(*url, client, "application/octet-stream", 0, &hooks);
  if (!got) return std::unexpected(got.error());
  if (got->status / 100 != 2)
    return std::unexpected(
        format("the update package download answered with status {}", got->status));
  progress(ordered_json{{"event", "Finished"}});
  std::vector<std::uint8_t> bytes(got->body.begin(), got->body.end());
  got->body.clear();
  if (auto ok = minisign::verify(*feed.key, bytes, update.signature); !ok)
    return std::unexpected(ok.error());
  update.package = std::move(bytes);
  return {};
}

}  // namespace shell::plugins::updater
