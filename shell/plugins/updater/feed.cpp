/*
 * Turns the updater's settings and a feed answer into what the updater acts on. settle_feed picks
 * the endpoint and public key from the options first and from the configuration second, and stores
 * a missing or bad value as its error text so later use can report it. read_feed reads one GET
 * answer of the feed. It gives no offer for a 204 or a version that is not newer, an error for a
 * bad status or JSON, and otherwise an Update with the target platform's URL and signature,
 * returned alongside the raw JSON.
 */
#include "shell/plugins/updater/feed.hpp"

#include <utility>

#include "shell/core/format.hpp"

namespace shell::plugins::updater {

using nlohmann::json;
using nlohmann::ordered_json;

void settle_feed(Feed& feed, const UpdaterOptions& options, const json& config) {
  std::optional<std::string> endpoint = options.endpoint;
  // Only the first entry of "endpoints" is used, and only when it is a string; later entries are
  // never tried.
  if (!endpoint && config.is_object() && config.contains("endpoints") &&
      config["endpoints"].is_array() && !config["endpoints"].empty() &&
      config["endpoints"][0].is_string())
    endpoint = config["endpoints"][0].get<std::string>();
  std::optional<std::string> pubkey = options.pubkey;
  if (!pubkey && config.is_object() && config.contains("pubkey") && config["pubkey"].is_string())
    pubkey = config["pubkey"].get<std::string>();
  // checked_url accepts https, or plain http on a loopback host when the options allow it;
  // anything else becomes this field's error.
  feed.endpoint = endpoint ? checked_url(*endpoint, options.allow_loopback_http, "update feed")
                           : std::unexpected(std::string("the updater has no update feed"));
  feed.key = pubkey ? minisign::PublicKey::parse(*pubkey)
                    : std::unexpected(std::string("the updater has no public key"));
  // Without a version in the options, feed.current keeps whatever value it already had.
  if (options.current_version) feed.current = *options.current_version;
}

std::expected<std::optional<Offer>, std::string> read_feed(const Download& answer,
                                                           const SemVer& current,
                                                           const std::string& target) {
  // This must come before the 2xx test, since 204 is itself 2xx and would otherwise be parsed as
  // an empty body.
  if (answer.status == 204) return std::nullopt;
  if (answer.status / 100 != 2)
    return std::unexpected(format("the update feed answered with status {}", answer.status));
  // Parsing without exceptions yields a discarded value for bad text, which is not an object, so
  // the next line reports it.
  ordered_json raw = ordered_json::parse(answer.body, nullptr, false);
  if (!raw.is_object()) return std::unexpected(std::string("the update feed is not a JSON object"));
  if (!raw.contains("version") || !raw["version"].is_string())
    return std::unexpected(std::string("the update feed names no version"));
  std::string version_text = raw["version"].get<std::string>();
  // A leading "v" is dropped: "v1.4.0" is compared as 1.4.0, so against a current 1.4.0 it is not
  // newer and no offer results.
  auto version =
      SemVer::parse(version_text.starts_with('v') ? version_text.substr(1) : version_text);
  if (!version)
    return std::unexpected(format("invalid version in the update feed: {}", version_text));
  // Only a newer version is an update: a feed can never move the program back.
  if (!(*version > current)) return std::nullopt;

  const ordered_json* platform = nullptr;
  if (raw.contains("platforms") && raw["platforms"].is_object() &&
      raw["platforms"].contains(target))
    platform = &raw["platforms"][target];
  if (!platform || !platform->is_object() || !platform->contains("url") ||
      !(*platform)["url"].is_string() || !platform->contains("signature") ||
      !(*platform)["signature"].is_string())
    return std::unexpected(format("the update feed has no package for {}", target));

  auto update = std::make_shared<Update>();
  update->version = *version;
  if (raw.contains("pub_date") && raw["pub_date"].is_string())
    update->date = raw["pub_date"].get<std::string>();
  if (raw.contains("notes") && raw["notes"].is_string())
    update->body = raw["notes"].get<std::string>();
  update->url = (*platform)["url"].get<std::string>();
  update->signature = (*platform)["signature"].get<std::string>();
  // The URL and signature were copied out of `platform` above, because `raw` is moved here and the
  // pointer into it is not used again.
  return Offer{std::move(update), std::move(raw)};
}

}  // namespace shell::plugins::updater
