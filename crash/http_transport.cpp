/*
 * Sends envelopes over HTTP(S) with libcurl from one background worker thread. send_event and
 * send_envelope queue envelopes under mutex_ and wake the worker. run takes one envelope at a
 * time, stamps its headers and filters it through the rate limits; post then makes a blocking
 * request whose answer headers update the limits and may notify an observer. flush waits on idle_
 * until the queue is empty and no request is in progress. The destructor sets stop_ and aborting_,
 * so queued envelopes are discarded and a transfer in flight is cut off.
 */
#include "crash/http_transport.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cstdlib>

namespace crash {

namespace {

constexpr const char* kClientName = "zorvane.crash/0.1.0";

// Returns the first variable that is set and non-empty, so an empty variable counts as unset and
// the next name is tried.
std::optional<std::string> first_set(const EnvLookup& env,
                                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// The response body is ignored; returning the full size tells libcurl the write succeeded.
size_t discard_body(char*, size_t size, size_t n, void*) {
  return size * n;
}

// The two answer headers the rate limits come from.
struct AnswerHeaders {
  std::optional<std::string> retry_after;
  std::optional<std::string> rate_limits;
};

// libcurl calls this for each answer header line, including the status line and the blank line
// that ends the headers, and lines without a colon are skipped. Names are lowercased so matching
// ignores case. The value keeps any leading whitespace after the colon, while trailing CR and LF
// are stripped. A repeated header keeps its last value.
size_t keep_rate_limit_headers(char* data, size_t size, size_t n, void* out) {
  const std::string_view line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value(line.substr(colon + 1));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    auto* headers = static_cast<AnswerHeaders*>(out);
    if (name == "retry-after") headers->retry_after = std::move(value);
    if (name == "x-sentry-rate-limits") headers->rate_limits = std::move(value);
  }
  return size * n;
}

// A nonzero return makes libcurl abort the transfer, so curl_easy_perform fails and post leaves
// the rate limits untouched.
int abort_on_stop(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The HTTP proxy is always looked up and serves as the fallback. For example, scheme "https" with
// only http_proxy=p gives p, and any scheme other than "https" uses only the HTTP variables.
std::string proxy_for_scheme(std::string_view scheme, const EnvLookup& env) {
  auto http = first_set(env, {"HTTP_PROXY", "http_proxy"});
  if (scheme == "https") {
    if (auto https = first_set(env, {"HTTPS_PROXY", "https_proxy"})) return *https;
  }
  return http.value_or("");
}

// Only the exact value "false" disables checks; "False", "0" or "no" leave them on.
bool verify_tls_from_env(const EnvLookup& env) {
  auto v = env("SSL_VERIFY");
  return !(v && *v == "false");
}

TransportSettings settings_from_env(Dsn dsn, const EnvLookup& env) {
  TransportSettings s;
  // dsn.scheme is read here, before dsn is moved into the settings.
  s.proxy = proxy_for_scheme(dsn.scheme, env);
  s.verify_tls = verify_tls_from_env(env);
  s.dsn = std::move(dsn);
  return s;
}

// url_ and auth_ read settings_.dsn, which works because settings_ is declared before them and so
// is constructed first.
HttpTransport::HttpTransport(TransportSettings settings)
    : settings_(std::move(settings)),
      url_(settings_.dsn.envelope_url()),
      auth_(settings_.dsn.auth_header(kClientName)) {
  // Global initialisation happens before the worker thread exists, since that thread creates easy
  // handles.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  thread_ = std::thread([this] { run(); });
}

// stop_ is set under mutex_ so the worker cannot miss it between testing its wait predicate and
// sleeping. aborting_ is the atomic read by the progress callback without the lock, which lets an
// exchange in flight end promptly.
HttpTransport::~HttpTransport() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  aborting_ = true;
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HttpTransport::send_event(nlohmann::json event) {
  Envelope envelope;
  // The event's id is copied into the envelope header so the envelope can be identified without
  // parsing the item.
  if (event.contains("event_id")) envelope.headers["event_id"] = event["event_id"];
  envelope.add_json_item("event", event);
  send_envelope(std::move(envelope));
}

void HttpTransport::send_envelope(Envelope envelope) {
  {
    std::lock_guard lock(mutex_);
    // After stop, or once queue_limit envelopes are pending, new envelopes are dropped silently;
    // with the default of 64, a 65th envelope is lost.
    if (stop_ || queue_.size() >= settings_.queue_limit) return;
    queue_.push_back(std::move(envelope));
  }
  wake_.notify_one();
}

bool HttpTransport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // busy_ is part of the predicate because the worker pops an envelope before sending it, so an
  // empty queue alone does not mean the work is done. The call returns false when the timeout
  // passes first.
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void HttpTransport::watch_rate_limits(RateLimitObserver observer) {
  // observer_mutex_ is held across the replacement and the catch-up call, and post also holds it
  // while calling the observer; this gives the guarantee stated in the header.
  std::lock_guard calling(observer_mutex_);
  limits_observer_ = std::move(observer);
  RateLimitHolds current;
  {
    std::lock_guard lock(limits_mutex_);
    // Here limits_mutex_ is taken inside observer_mutex_, while post releases limits_mutex_ before
    // taking observer_mutex_, so the two are never held in the opposite order.
    current = limits_.holds(RateLimits::Clock::now());
  }
  // Limits that came before the observer did are told at once.
  if (limits_observer_ && !current.empty()) limits_observer_(current);
}

void HttpTransport::adopt_rate_limits(const RateLimitHolds& holds) {
  std::lock_guard lock(limits_mutex_);
  limits_.adopt(holds, RateLimits::Clock::now());
}

void HttpTransport::run() {
  pthread_setname_np(pthread_self(), "crash-transport");
  for (;;) {
    Envelope next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // On stop, pending envelopes are discarded and idle_ is notified with busy_ cleared, so a
      // waiting flush returns true instead of running out its timeout.
      if (stop_) {
        queue_.clear();
        busy_ = false;
        idle_.notify_all();
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    try {
      // These headers are added on the worker, so sent_at records when the envelope was
      // dispatched, not when it was queued.
      if (!next.headers.contains("dsn")) next.headers["dsn"] = settings_.dsn.to_string();
      next.headers["sent_at"] = rfc3339(std::chrono::system_clock::now());
      if (!next.headers.contains("sdk"))
        next.headers["sdk"] = {{"name", "zorvane.crash"}, {"version", "0.1.0"}};
      std::optional<Envelope> allowed;
      {
        std::lock_guard lock(limits_mutex_);
        // An empty result means the rate limits leave nothing of this envelope to send.
        allowed = limits_.filter(std::move(next), RateLimits::Clock::now());
      }
      if (allowed) post(allowed->serialize());
    } catch (...) {
      // Nothing may escape the thread; a report that cannot be made is dropped.
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      // idle_ is notified only when the queue is empty, because flush's predicate cannot hold
      // otherwise.
      if (queue_.empty()) idle_.notify_all();
    }
  }
}

void HttpTransport::post(const std::string& body) {
  // A name under .invalid never resolves (the placeholder DSN of builds without a real
  // project): nothing is looked up or sent, unless a proxy does the resolving.
  if (settings_.proxy.empty() &&
      (settings_.dsn.host.ends_with(".invalid") || settings_.dsn.host.ends_with(".invalid.")))
    return;
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth_).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // CURLOPT_POSTFIELDS does not copy the data; body is the caller's string and outlives
  // curl_easy_perform.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // An explicit size means libcurl does not measure the body with strlen, so the body may contain
  // zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kClientName);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
  AnswerHeaders answer;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &keep_rate_limit_headers);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  // With NOSIGNAL, libcurl does not use signals for its timeouts, which is needed when it runs on
  // a worker thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx answer ends the exchange like any other status.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
  // Always explicit: "" switches proxies off, so the library's own environment look-up (which
  // would read other variables than ours) never applies.
  curl_easy_setopt(curl, CURLOPT_PROXY, settings_.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, settings_.verify_tls ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, settings_.verify_tls ? 2L : 0L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
  // A stop request reaches an exchange in flight through the progress callback.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &abort_on_stop);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &aborting_);
  // Only a completed exchange updates the limits, whatever its HTTP status, including 429.
  // Connection errors, timeouts and stop aborts leave the limits unchanged.
  if (curl_easy_perform(curl) == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    std::optional<RateLimitHolds> changed;
    {
      std::lock_guard lock(limits_mutex_);
      const auto now = RateLimits::Clock::now();
      // The limits are compared before and after the update under the lock, so the observer hears
      // only of a real change, and it is called after limits_mutex_ is released.
      const auto before = limits_.holds(now);
      limits_.update(status, answer.retry_after, answer.rate_limits, now);
      auto after = limits_.holds(now);
      if (after != before) changed = std::move(after);
    }
    if (changed) {
      std::lock_guard calling(observer_mutex_);
      if (limits_observer_) limits_observer_(*changed);
    }
  }
  // These are freed only on this path; the earlier return for a null handle comes before anything
  // is allocated.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace crash
