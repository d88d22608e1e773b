#pragma once
// GET over libcurl for the feed and the packages: redirects followed within the same schemes,
// certificates always checked, every answer bounded in size and in time.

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

// The feed and the packages come over https only (plain http on loopback for the test program).
std::expected<Url, std::string> checked_url(std::string_view text, bool allow_loopback_http,
                                            std::string_view what);

struct Download {
  long status = 0;
  std::string body;  // empty when the body went to GetHooks::chunk, or the status was not 2xx
};

struct GetHooks {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Takes each piece of a 2xx body instead of Download::body; an error ends the transfer with
  // that text.
  std::function<std::expected<void, std::string>(std::string_view piece)> chunk;
};

struct ClientSettings {
  std::optional<std::string> ca_file;
  bool allow_loopback_http = false;
};

struct GetLimits {
  long timeout_seconds = 0;  // the whole transfer; 0: as long as data keeps coming
  std::uint64_t max_bytes = 0;
  std::string_view what;  // "update feed": the text of the size error names it
};

// A body longer than `limits.max_bytes` fails with "the {what} is larger than {max} bytes";
// with `hooks.chunk`, an answer that is not 2xx is not read at all (only its status is given).
std::expected<Download, std::string> http_get(const Url& url, const ClientSettings& settings,
                                              const char* accept, const GetLimits& limits,
                                              GetHooks* hooks);

}  // namespace shell::plugins::updater
