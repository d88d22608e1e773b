#pragma once
// A DSN names the crash-report service's project:
// scheme://public_key[:secret]@host[:port]/[path/]project_id.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace crash {

struct Dsn {
  std::string scheme;  // "https" or "http"
  std::string public_key;
  std::string secret_key;  // empty when the DSN has none (the usual case)
  std::string host;        // as written; "[…]" for IPv6
  std::optional<int> port;
  std::string path;  // prefix before the project id, without a trailing "/" (often empty)
  std::string project_id;

  std::string to_string() const;
  // Where envelopes are posted: {scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/
  std::string envelope_url() const;
  // The X-Sentry-Auth header's value.
  std::string auth_header(std::string_view client_name) const;
};

// Fails with "invalid value for DSN" on anything that is not a usable DSN.
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

}  // namespace crash
