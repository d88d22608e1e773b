/*
 * Fetches an update's package into a new unnamed file and verifies its signature from there.
 */
#include "shell/plugins/updater/package.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "shell/core/format.hpp"
#include "shell/plugins/updater/minisign.hpp"

namespace shell::plugins::updater {

using nlohmann::ordered_json;

// Everything that needs no data is checked first: the feed key, the URL and the signer. The file
// becomes the update's package only when the signature holds. On any failure the file's owner goes
// out of scope and closes its descriptor, and the update is left with no package, because the
// earlier one was dropped before fetching.
std::expected<void, std::string> download_package(Update& update, const Feed& feed,
                                                  const ClientSettings& client,
                                                  const PackageLimits& limits,
                                                  const ProgressSink& progress) {
  if (!feed.key) return std::unexpected(feed.key.error());
  auto url = checked_url(update.url, client.allow_loopback_http, "update package");
  if (!url) return std::unexpected(url.error());
  // A signature that cannot hold for the trusted key is refused before the package is fetched.
  if (auto ok = minisign::check_signer(*feed.key, update.signature); !ok)
    return std::unexpected(ok.error());
  update.package.reset();  // a new download replaces the one before
  auto file = PackageFile::create(limits.temp_dir);
  if (!file) return std::unexpected(file.error());
  PackageFile& out = **file;
  GetHooks hooks;
  hooks.started = [&](std::optional<std::uint64_t> length) {
    ordered_json message;
    message["event"] = "Started";
    message["data"]["contentLength"] = length ? ordered_json(*length) : ordered_json(nullptr);
    progress(message);
  };
  hooks.chunk = [&](std::string_view piece) -> std::expected<void, std::string> {
    // The size limit is enforced as each chunk is appended, so a server that sends more than it
    // announced is cut off at max_bytes.
    if (auto ok = out.append(piece, limits.max_bytes); !ok) return ok;
    ordered_json message;
    message["event"] = "Progress";
    message["data"]["chunkLength"] = piece.size();
    progress(message);
    return {};
  };
  auto got = http_get(*url, client, "application/octet-stream",
                      GetLimits{0, limits.max_bytes, "update package"}, &hooks);
  if (!got) return std::unexpected(got.error());
  // Any 2xx status passes: 200 and 204 do, while 404 gives 4 and is refused.
  if (got->status / 100 != 2)
    return std::unexpected(
        format("the update package download answered with status {}", got->status));
  // "Finished" is sent once all the bytes are in and before verification, so it is still sent when
  // the signature is then refused.
  progress(ordered_json{{"event", "Finished"}});
  if (auto ok = minisign::verify_file(*feed.key, out.fd(), out.size(), update.signature,
                                      limits.legacy_signed_max_bytes);
      !ok)
    return std::unexpected(ok.error());
  update.package = std::move(*file);
  return {};
}

}  // namespace shell::plugins::updater
