#include "crash/dsn.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace crash {

namespace {

constexpr const char* kInvalid = "invalid value for DSN";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  CurlStr out;
  if (curl_url_get(url, which, &out.p, flags) != CURLUE_OK || !out.p) return std::nullopt;
  return std::string(out.p);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(kInvalid);
  const std::string owned(text);
  // No default scheme and no guessing: a DSN always names its scheme.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
    return std::unexpected(kInvalid);

  Dsn dsn;
  dsn.scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
  if (dsn.scheme != "https" && dsn.scheme != "http") return std::unexpected(kInvalid);
  dsn.public_key = part(url.get(), CURLUPART_USER).value_or("");
  if (dsn.public_key.empty()) return std::unexpected(kInvalid);
  dsn.secret_key = part(url.get(), CURLUPART_PASSWORD).value_or("");
  dsn.host = part(url.get(), CURLUPART_HOST).value_or("");
  if (dsn.host.empty()) return std::unexpected(kInvalid);
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    if (!all_digits(*port)) return std::unexpected(kInvalid);
    dsn.port = std::stoi(*port);
  }
  if (part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT))
    return std::unexpected(kInvalid);

  std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::unexpected(kInvalid);
  dsn.project_id = path.substr(slash + 1);
  if (!all_digits(dsn.project_id)) return std::unexpected(kInvalid);
  dsn.path = path.substr(0, slash);
  return dsn;
}

std::string Dsn::to_string() const {
  std::string out = scheme + "://" + public_key;
  if (!secret_key.empty()) out += ":" + secret_key;
  out += "@" + host;
  if (port) out.append(":").append(std::to_string(*port));
  return out + path + "/" + project_id;
}

std::string Dsn::envelope_url() const {
  std::string out = scheme + "://" + host;
  if (port) out.append(":").append(std::to_string(*port));
  return out + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client_name) const {
  std::string out = "Sentry sentry_version=7, sentry_client=";
  out += client_name;
  out += ", sentry_key=" + public_key;
  if (!secret_key.empty()) out += ", sentry_secret=" + secret_key;
  return out;
}

}  // namespace crash
