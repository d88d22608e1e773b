/*
 * Performs one bounded HTTPS GET for the updater with libcurl. http_get builds an easy handle
 * whose request and redirects are limited to the allowed schemes, with certificate checks and size
 * and time bounds. It shares a GetState with on_get_body, which curl calls for each piece of the
 * body. The callback checks the status, keeps a running size bound and fires the started hook once
 * on a 2xx answer. It then either streams each piece to the chunk hook or appends it to the body.
 * After the transfer, http_get sorts the outcome into a status-only answer, a callback's error or
 * a curl error.
 */
#include "shell/plugins/updater/http_get.hpp"

#include <curl/curl.h>

#include "shell/core/format.hpp"
#include "shell/core/http_curl.hpp"
#include "shell/core/http_limits.hpp"
#include "shell/core/http_text.hpp"

namespace shell::plugins::updater {

namespace {

struct GetState {
  CURL* easy = nullptr;
  Download* out = nullptr;
  GetHooks* hooks = nullptr;
  const GetLimits* limits = nullptr;
  // Bytes accepted so far across all pieces, compared with max_bytes before each new piece.
  std::uint64_t received = 0;
  bool started = false;
  bool not_success = false;          // a status that is not 2xx: its body is not read
  std::optional<std::string> error;  // why the transfer was stopped
  std::string failure;               // what a callback met, when it threw
};

std::string too_large(const GetLimits& limits) {
  return format("the {} is larger than {} bytes", limits.what, limits.max_bytes);
}

// Guarded by `started`, so the hook fires at most once, whether from the first body piece or from
// the empty-body case in http_get.
void start_once(GetState& s) {
  if (s.started) return;
  s.started = true;
  if (!s.hooks || !s.hooks->started) return;
  curl_off_t length = -1;
  curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // curl reports -1 when no length was announced, which reaches the hook as nullopt.
  s.hooks->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                               : std::nullopt);
}

std::size_t on_get_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<GetState*>(user);
  return curl_callback(s.failure, std::size_t{0}, [&]() -> std::size_t {
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status / 100 == 2;
    const bool streamed = s.hooks && s.hooks->chunk;
    // Returning fewer bytes than given aborts the transfer; the flag then makes http_get hand back
    // only the status. Without a chunk hook, a non-2xx body is kept in Download::body.
    if (!success && streamed) {
      s.not_success = true;
      return 0;
    }
    // The running count also bounds bodies whose length was never announced: with max 1000 and 900
    // received, a 200-byte piece makes 1100 and stops the transfer.
    if (s.received + n > s.limits->max_bytes) {
      s.error = too_large(*s.limits);
      return 0;
    }
    s.received += n;
    if (success && s.hooks) start_once(s);
    if (streamed) {
      if (auto ok = s.hooks->chunk(std::string_view(data, n)); !ok) {
        s.error = ok.error();
        return 0;
      }
    } else {
      s.out->body.append(data, n);
    }
    return n;
  });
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
                                              const char* accept, const GetLimits& limits,
                                              GetHooks* hooks) {
  CurlEasy easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("could not create an HTTP client"));
  CurlList headers(curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
  if (!headers) return std::unexpected(std::string("could not create an HTTP client"));
  Download out;
  GetState state;
  state.easy = easy.get();
  state.out = &out;
  state.hooks = hooks;
  state.limits = &limits;
  // curl writes its own error text here during perform, so the buffer must outlive that call.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  const char* protocols = settings.allow_loopback_http ? "http,https" : "https";
  const std::string url_text = url.href();
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are held to the same schemes, so a redirect cannot leave https unless loopback http
  // is allowed.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "zorvane-ui-updater");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_get_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  // An announced length beyond the bound fails before a byte is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(http_limits::kUpdateConnectTimeout.count()));
  // With no overall timeout, only the connect timeout and the stall limit below bound the
  // transfer.
  if (limits.timeout_seconds > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.timeout_seconds);
  // A stalled transfer ends instead of holding the updater for good.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(http_limits::kStallTimeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str());
  const CURLcode rc = curl_easy_perform(h);
  // The status is read even after a failed transfer, so the status-only return carries it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  // The order matters: a deliberate stop on a bad status comes first, then a thrown callback, then
  // an error a callback set, and only after those curl's own code.
  if (state.not_success) return out;  // the caller reports the status
  if (!state.failure.empty()) return std::unexpected(utf8_or_latin1(state.failure));
  if (state.error) return std::unexpected(*state.error);
  // curl's refusal of an announced length gets the same text as the counted bound.
  if (rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large(limits));
  if (rc != CURLE_OK) {
    return std::unexpected(
        format("error sending request for url ({}): {}", url.href(),
               utf8_or_latin1(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc))));
  }
  // A 2xx answer with no body never reaches on_get_body, so the started hook is fired here
  // instead.
  if (out.status / 100 == 2) start_once(state);  // an empty body
  return out;
}

}  // namespace shell::plugins::updater
