// libFuzzer target: the HTTP plug-in's reading of the page's request description. Whatever the
// page sends, an accepted request is https inside the scope with no header the client owns, and
// written back as a description it reads to the same request.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/core/bounded_json.hpp"
#include "shell/plugins/http/request_spec.hpp"

namespace {

namespace http = shell::plugins::http;

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Built once, on first use; a scope that fails to build aborts the run, since no input could be
// checked against it. The plain-http entry means a URL can be inside the scope and still not be
// https, so the scheme check below is exercised apart from the scope check.
const shell::UrlScope& scope() {
  static const shell::UrlScope scope = [] {
    shell::acl::CommandScope entries;
    entries.allow.push_back({{"url", "https://api.example.test/*"}});
    entries.allow.push_back({{"url", "http://plain.example.test/*"}});
    entries.deny.push_back({{"url", "https://api.example.test/private/*"}});
    auto built = shell::UrlScope::from(entries);
    if (!built) broken("scope:", built.error());
    return *built;
  }();
  return scope;
}

// The description that asks for exactly this request.
nlohmann::json describe(const http::RequestSpec& spec) {
  nlohmann::json config = {{"url", spec.url.href()}, {"method", spec.method}};
  nlohmann::json headers = nlohmann::json::array();
  // Each header becomes a two-element [name, value] array, and the body an array of byte values
  // from 0 to 255, so any bytes survive the trip through JSON.
  for (const auto& [name, value] : spec.headers) headers.push_back({name, value});
  config["headers"] = headers;
  if (spec.body) {
    nlohmann::json bytes = nlohmann::json::array();
    for (unsigned char byte : *spec.body) bytes.push_back(byte);
    config["data"] = bytes;
  }
  // Optional fields are written only when set, so an unset one stays unset when it is read back.
  if (spec.connect_timeout_ms) config["connectTimeout"] = *spec.connect_timeout_ms;
  if (spec.max_redirections) config["maxRedirections"] = *spec.max_redirections;
  if (spec.proxy) config["proxy"] = {{"https", *spec.proxy}};
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Text that is not JSON within 64 KiB and 16 levels of nesting is skipped, so only the plug-in's
  // reading of well-formed JSON is under test.
  auto config = shell::parse_bounded_json(text, {.max_bytes = 1 << 16, .max_depth = 16});
  if (!config) return 0;
  auto spec = http::parse_client_config(*config, scope());
  if (!spec) {
    // A refusal is fine; a refusal with an empty reason is not.
    if (spec.error().empty()) broken("refused without a reason");
    return 0;
  }
  if (spec->url.scheme() != "https") broken("accepted a URL that is not https:", spec->url.href());
  if (!scope().allows(spec->url)) broken("accepted a URL outside the scope:", spec->url.href());
  for (const auto& [name, value] : spec->headers) {
    if (http::is_forbidden_header(name)) broken("accepted a header the client owns:", name);
  }
  // Writing the accepted request back as a description and reading it again must give an accepted
  // request, equal field for field to the first.
  auto again = http::parse_client_config(describe(*spec), scope());
  if (!again) broken("the request written back is refused:", again.error());
  if (again->url.href() != spec->url.href() || again->method != spec->method ||
      again->headers != spec->headers || again->body != spec->body ||
      again->connect_timeout_ms != spec->connect_timeout_ms ||
      again->max_redirections != spec->max_redirections || again->proxy != spec->proxy) {
    broken("the request written back reads differently:", describe(*spec).dump());
  }
  return 0;
}
