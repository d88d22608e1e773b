/*
 * Turns the page's clientConfig into a RequestSpec, and rejects with a text at the first field
 * that is wrong. The URL is checked against the grant's scope and must be https. Method, headers,
 * body bytes, connect timeout, redirect limit and proxy are all optional, and a null value counts
 * as absent. The helpers check header names as HTTP tokens, header values for CR, LF and NUL, and
 * numbers as non-negative integers.
 */
#include "shell/plugins/http/request_spec.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "shell/core/format.hpp"

namespace shell::plugins::http {

namespace {

using nlohmann::json;

// A token is one or more ASCII letters, digits or the listed symbols: "X-Trace" passes, and "Bad
// Name" fails on the space.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would stop at the NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Case-insensitive, byte by byte; texts of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool is_forbidden_header(std::string_view name) {
  // Framing and hop-by-hop headers belong to the client: one the page chose could frame a
  // second request on the connection.
  static constexpr std::string_view kForbidden[] = {
      "content-length", "transfer-encoding", "host", "connection",
      "keep-alive",     "upgrade",           "te",   "trailer",
      "expect"};
  for (std::string_view f : kForbidden)
    if (iequals(name, f)) return true;
  // Any name that starts with proxy-, in any case, is refused too, such as Proxy-Authorization.
  return name.size() >= 6 && iequals(name.substr(0, 6), "proxy-");
}

// Unsigned or non-negative signed JSON integers pass. Floats, negatives, text and booleans give
// nullopt, so 3 passes but 3.0 and -1 do not.
std::optional<std::uint64_t> natural(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::expected<RequestSpec, std::string> parse_client_config(const json& config,
                                                            const UrlScope& scope) {
  if (!config.is_object()) return std::unexpected(std::string("clientConfig must be an object"));
  if (!config.contains("url") || !config["url"].is_string())
    return std::unexpected(std::string("clientConfig.url must be a text"));
  const std::string url_text = config["url"].get<std::string>();
  // check returns the parsed URL, and that parsed value is what the spec keeps.
  auto url = scope.check(url_text);
  if (!url) return std::unexpected(url.error());
  // The scope may be wider than the plug-in: only https is ever fetched.
  if (url->scheme() != "https")
    return std::unexpected(format("url not allowed on the configured scope: {}", url_text));

  // The defaults are GET, no headers, and no body, timeout, redirect limit or proxy.
  RequestSpec spec{"GET",        std::move(*url), {},          std::nullopt,
                   std::nullopt, std::nullopt,    std::nullopt};
  if (config.contains("method") && !config["method"].is_null()) {
    if (!config["method"].is_string() || !is_token(config["method"].get<std::string>()))
      return std::unexpected(std::string("invalid HTTP method"));
    spec.method = config["method"].get<std::string>();
    // The method is upper-cased after the token check, so "post" is sent as POST.
    std::transform(spec.method.begin(), spec.method.end(), spec.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  if (config.contains("headers") && !config["headers"].is_null()) {
    const json& headers = config["headers"];
    if (!headers.is_array()) return std::unexpected(std::string("headers must be a list"));
    // Headers keep the page's order and any duplicates; the first bad pair rejects the whole
    // config.
    for (const json& pair : headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(std::string("a header must be a [name, value] pair of texts"));
      std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
      if (!is_token(name)) return std::unexpected(format("invalid header name {}", name));
      if (is_forbidden_header(name))
        return std::unexpected(
            format("header {} is not allowed: framing and hop-by-hop headers belong to the HTTP "
                   "client",
                   name));
      if (!is_header_value(value))
        return std::unexpected(format("invalid value of header {}", name));
      spec.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (config.contains("data") && !config["data"].is_null()) {
    const json& data = config["data"];
    if (!data.is_array()) return std::unexpected(std::string("data must be a list of bytes"));
    std::string body;
    // Each element must be an integer from 0 to 255: [72, 105] gives the body "Hi", while 256 or
    // "a" rejects the config.
    body.reserve(data.size());
    for (const json& b : data) {
      auto byte = natural(b);
      if (!byte || *byte > 255) return std::unexpected(std::string("data must be a list of bytes"));
      body.push_back(static_cast<char>(*byte));
    }
    spec.body = std::move(body);
  }
  if (config.contains("connectTimeout") && !config["connectTimeout"].is_null()) {
    auto ms = natural(config["connectTimeout"]);
    if (!ms) return std::unexpected(std::string("connectTimeout must be a number of milliseconds"));
    // Values above 2^30 ms are clamped to 1073741824.
    spec.connect_timeout_ms = static_cast<long>(std::min<std::uint64_t>(*ms, 1u << 30));
  }
  if (config.contains("maxRedirections") && !config["maxRedirections"].is_null()) {
    auto max = natural(config["maxRedirections"]);
    if (!max) return std::unexpected(std::string("maxRedirections must be a number"));
    // Redirect limits above 1000 are clamped to 1000.
    spec.max_redirections = static_cast<unsigned>(std::min<std::uint64_t>(*max, 1000));
  }
  if (config.contains("proxy") && !config["proxy"].is_null()) {
    // {all|https: "url" | {url}}: the proxy for https requests.
    const json& proxy = config["proxy"];
    // The https entry is tried before all. A string or {url} sets the proxy and anything else in
    // an entry is ignored, so an unusable https entry falls through to all.
    for (const char* key : {"https", "all"}) {
      if (!proxy.is_object() || !proxy.contains(key)) continue;
      const json& p = proxy[key];
      if (p.is_string()) spec.proxy = p.get<std::string>();
      if (p.is_object() && p.contains("url") && p["url"].is_string())
        spec.proxy = p["url"].get<std::string>();
      if (spec.proxy) break;
    }
  }
  return spec;
}

}  // namespace shell::plugins::http
