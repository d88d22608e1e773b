#pragma once
// A request as the page described it (fetch's clientConfig), its URL already checked.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/url.hpp"
#include "shell/core/url_scope.hpp"

namespace shell::plugins::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestSpec {
  std::string method;
  Url url;
  HeaderList headers;
  std::optional<std::string> body;
  std::optional<long> connect_timeout_ms;
  std::optional<unsigned> max_redirections;
  std::optional<std::string> proxy;
};

// The page's request as given (pure: nothing is sent, nothing is kept). Refuses a URL outside
// the scope or not https, and a framing or hop-by-hop header (Content-Length,
// Transfer-Encoding, Host, Connection, Keep-Alive, Upgrade, TE, Trailer, Expect, Proxy-*).
std::expected<RequestSpec, std::string> parse_client_config(const nlohmann::json& config,
                                                            const UrlScope& scope);

// A header the page may not set, whatever its case.
bool is_forbidden_header(std::string_view name);

// A JSON number that is a whole number from 0 up.
std::optional<std::uint64_t> natural(const nlohmann::json& value);

}  // namespace shell::plugins::http
