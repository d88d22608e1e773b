#include "shell/plugins/updater/http_get.hpp"

#include <curl/curl.h>

#include "shell/core/format.hpp"

namespace shell::plugins::updater {

namespace {

constexpr long kConnectTimeoutSeconds = 30;

struct GetState {
  CURL* easy = nullptr;
  Download* out = nullptr;
  GetHooks* hooks = nullptr;
  bool started = false;
};

void start_once(GetState& s) {
  if (s.started) return;
  s.started = true;
  if (!s.hooks || !s.hooks->started) return;
  curl_off_t length = -1;
  curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  s.hooks->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                               : std::nullopt);
}

std::size_t on_get_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<GetState*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
  s.out->body.append(data, n);
  if (status / 100 == 2 && s.hooks) {
    start_once(s);
    if (s.hooks->chunk && n > 0) s.hooks->chunk(n);
  }
  return n;
}

}  // namespace

bool is_loopback(const Url& url) {
  return url.host() == "127.0.0.1" || url.host() == "localhost" || url.host() == "[::1]";
}

std::expected<Url, std::string> checked_url(std::string_view text, bool allow_loopback_http,
                                            std::string_view what) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(format("invalid {} URL {}", what, text));
  if (url->scheme() == "https") return url;
  if (allow_loopback_http && url->scheme() == "http" && is_loopback(*url)) return url;
  return std::unexpected(format("the {} URL {} is not an https URL", what, text));
}

std::expected<Download, std::string> http_get(const Url& url, const ClientSettings& settings,
                                              const char* accept, long timeout_seconds,
                                              GetHooks* hooks) {
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(std::string("could not create an HTTP client"));
  Download out;
  GetState state{easy, &out, hooks, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str());
  const char* protocols = settings.allow_loopback_http ? "http,https" : "https";
  curl_easy_setopt(easy, CURLOPT_URL, url.href().c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "zorvane-ui-updater");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_get_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (timeout_seconds > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeout_seconds);
  // A stalled package download ends instead of holding the updater for good.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc == CURLE_OK && out.status / 100 == 2) start_once(state);  // an empty body
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    return std::unexpected(format("error sending request for url ({}): {}", url.href(),
                                  errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
  }
  return out;
}

}  // namespace shell::plugins::updater
