#pragma once
// GET over libcurl for the feed and the packages: redirects followed within the same schemes,
// certificates always checked.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/url.hpp"

namespace shell::plugins::updater {

bool is_loopback(const Url& url);

// The feed and the packages come over https only (plain http on loopback in test builds).
std::expected<Url, std::string> checked_url(std::string_view text, bool allow_loopback_http,
                                            std::string_view what);

struct Download {
  long status = 0;
  std::string body;
};

struct GetHooks {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk)> chunk;
};

struct ClientSettings {
  std::optional<std::string> ca_file;
  bool allow_loopback_http = false;
};

// A timeout of 0 lets the transfer run as long as data keeps coming.
std::expected<Download, std::string> http_get(const Url& url, const ClientSettings& settings,
                                              const char* accept, long timeout_seconds,
                                              GetHooks* hooks);

}  // namespace shell::plugins::updater
