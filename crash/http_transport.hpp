#pragma once
// The client's own transport: envelopes go out over HTTP(S) from one thread of the client, in
// order, to the DSN's envelope endpoint. Failures are dropped silently; nothing retries. The
// service's rate limits are honoured: items of a limited category are dropped, not sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "crash/dsn.hpp"
#include "crash/hub.hpp"
#include "crash/rate_limits.hpp"

namespace crash {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

struct TransportSettings {
  Dsn dsn;
  // The proxy for the endpoint's scheme; empty means none (the environment is never consulted
  // by the HTTP library itself).
  std::string proxy;
  bool verify_tls = true;
  std::string ca_file;  // extra CA bundle; empty for the system's
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{30000};
  std::size_t queue_limit = 64;  // envelopes beyond it are dropped
};

// HTTP: HTTP_PROXY, else http_proxy. HTTPS: HTTPS_PROXY, else https_proxy, else the HTTP proxy.
std::string proxy_for_scheme(std::string_view scheme, const EnvLookup& env);
// SSL_VERIFY=false turns certificate checks off; anything else leaves them on.
bool verify_tls_from_env(const EnvLookup& env);
TransportSettings settings_from_env(Dsn dsn, const EnvLookup& env);

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(TransportSettings settings);
  ~HttpTransport() override;  // stops the thread; an exchange in flight is abandoned
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  void send_event(nlohmann::json event) override;
  void send_envelope(Envelope envelope) override;
  bool flush(std::chrono::milliseconds timeout) override;
  // Replacing the observer waits for a call of the old one in progress: once this returns, the
  // old one is never called again (its owner may go away).
  void watch_rate_limits(RateLimitObserver observer) override;
  void adopt_rate_limits(const RateLimitHolds& holds) override;

 private:
  void run();
  void post(const std::string& body);

  std::mutex limits_mutex_;
  RateLimits limits_;
  std::mutex observer_mutex_;  // held while the observer is called or replaced
  RateLimitObserver limits_observer_;

  TransportSettings settings_;
  std::string url_;
  std::string auth_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Envelope> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::atomic<bool> aborting_{false};
  std::thread thread_;
};

}  // namespace crash
