#pragma once
// A crash-report service stand-in on loopback: records every envelope posted to it.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crash/envelope.hpp"

namespace crash_test {

inline constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

struct Captured {
  std::string target;  // path, or the absolute URL when the request came through a proxy
  std::string auth;
  std::string content_type;
  crash::Envelope envelope;
};

class CaptureServer {
 public:
  // Plain HTTP, or TLS with the given certificate and key files.
  explicit CaptureServer(const std::string& cert = "", const std::string& key = "")
      : server_(cert.empty() ? std::make_unique<httplib::Server>()
                             : std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())),
        scheme_(cert.empty() ? "http" : "https") {
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Sleeps in 10 ms steps while checking stopping_, so a delay of 25 sleeps three steps (30
      // ms) and shutdown cuts it short.
      for (int waited = 0; waited < delay_ms.load() && !stopping_; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Captured c;
      c.target = req.target;
      c.auth = req.get_header_value("X-Sentry-Auth");
      c.content_type = req.get_header_value("Content-Type");
      auto parsed = crash::Envelope::parse(req.body);
      if (parsed) c.envelope = std::move(*parsed);
      {
        std::lock_guard lock(mutex_);
        // Unparsable bodies are only counted, so wait_for and all() never see them.
        if (parsed)
          got_.push_back(std::move(c));
        else
          ++unparsable_;
      }
      // Notifies after the lock is released, so woken waiters can take the mutex at once.
      changed_.notify_all();
      res.set_content("{}", "application/json");
      // The reply settings are read under the lock because answer_with may change them from the
      // test thread meanwhile.
      std::lock_guard lock(mutex_);
      res.status = answer_status_;
      for (const auto& [name, value] : answer_headers_) res.set_header(name, value);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Gives the listener thread up to 500 × 2 ms = 1 s to start, and continues silently if it has
    // not.
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~CaptureServer() {
    stopping_ = true;
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string dsn(const std::string& host = "127.0.0.1") const {
    return scheme_ + "://" + kKey + "@" + host + ":" + std::to_string(port_) + "/42";
  }

  std::vector<Captured> all() {
    std::lock_guard lock(mutex_);
    // Returns a copy, a snapshot that later posts do not change.
    return got_;
  }
  int unparsable() {
    std::lock_guard lock(mutex_);
    return unparsable_;
  }

  // The first envelope that satisfies `pred`, waiting at most `timeout`.
  std::optional<Captured> wait_for(const std::function<bool(const Captured&)>& pred,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::optional<Captured> found;
    // The predicate runs under the mutex before each wait and after each wake, and the earliest
    // stored match wins; on timeout the result stays empty.
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& c : got_)
        if (pred(c)) {
          found = c;
          return true;
        }
      return false;
    });
    return found;
  }

  // Read once at the start of each post, so a change affects only later requests.
  std::atomic<int> delay_ms{0};

  // How every later post is answered (200 with no extra headers until told otherwise).
  void answer_with(int status, std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(mutex_);
    answer_status_ = status;
    answer_headers_ = std::move(headers);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Captured> got_;
  int unparsable_ = 0;
  int answer_status_ = 200;
  std::vector<std::pair<std::string, std::string>> answer_headers_;
};

inline bool has_item(const Captured& c, const std::string& type) {
  for (const auto& item : c.envelope.items)
    if (item.type() == type) return true;
  return false;
}

}  // namespace crash_test
