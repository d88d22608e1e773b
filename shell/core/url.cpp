/*
 * Parses text into a Url by handing it to curl's URL API and copying each part back out of the
 * normalised handle; UrlDeleter frees the handle on every return path of parse. origin() then
 * builds only on the copied scheme, host and port.
 */
#include "shell/core/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "shell/core/format.hpp"

namespace shell {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one part out of the handle and frees curl's copy; a missing part and an error both give
// nothing, so a URL without a query yields an absent query rather than an empty one.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string("out of memory"));
  std::string owned(text);
  if (owned.find('\0') != std::string::npos)
    return std::unexpected(format("invalid URL {}: contains a NUL byte", "<binary>"));
  // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it cannot fetch itself, which is why any
  // scheme parses and callers must check it.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return std::unexpected(format("invalid URL {}: {}", text, curl_url_strerror(rc)));
  Url url;
  url.href_ = get_part(handle.get(), CURLUPART_URL, 0).value_or("");
  url.scheme_ = get_part(handle.get(), CURLUPART_SCHEME, 0).value_or("");
  url.host_ = get_part(handle.get(), CURLUPART_HOST, 0).value_or("");
  url.path_ = get_part(handle.get(), CURLUPART_PATH, 0).value_or("");
  url.query_ = get_part(handle.get(), CURLUPART_QUERY, 0);
  url.fragment_ = get_part(handle.get(), CURLUPART_FRAGMENT, 0);
  url.has_credentials_ = get_part(handle.get(), CURLUPART_USER, 0).has_value() ||
                         get_part(handle.get(), CURLUPART_PASSWORD, 0).has_value();
  if (auto port = get_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))
    url.port_ = static_cast<unsigned>(std::stoul(*port));
  // Checked after the parts are read; a URL whose scheme comes back empty is refused.
  if (url.scheme_.empty()) return std::unexpected(format("invalid URL {}: no scheme", text));
  return url;
}

std::string Url::origin() const {
  if (host_.empty()) return {};
  std::string out = scheme_ + "://" + host_;
  if (port_) out += format(":{}", *port_);
  return out;
}

}  // namespace shell
