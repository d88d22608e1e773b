#pragma once
// One request's transfer over libcurl: the URL is fetched exactly as it was checked, every
// redirect target is checked against the scope again before anything is sent there, and the
// final response is streamed into a body that pauses the transfer while the page is behind.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/http_limits.hpp"
#include "shell/core/ipc.hpp"
#include "shell/core/url_scope.hpp"
#include "shell/plugins/http/body_stream.hpp"
#include "shell/plugins/http/cookie_store.hpp"
#include "shell/plugins/http/request_spec.hpp"
#include "shell/plugins/http/transfer_driver.hpp"

namespace shell::plugins::http {

struct Settings {
  std::optional<std::string> ca_file;
  unsigned default_max_redirections = 10;
  std::chrono::milliseconds connect_timeout = http_limits::kFetchConnectTimeout;
  std::chrono::seconds stall_timeout = http_limits::kStallTimeout;
  std::size_t buffered_bytes = http_limits::kFetchBufferedBytes;
  std::uint64_t body_bytes = http_limits::kFetchBodyBytes;
  // Told the bytes waiting for the page each time a transfer pauses for it.
  std::function<void(std::size_t buffered)> on_pause;
};

struct Hop;

struct Transfer {
  RequestSpec spec;
  std::shared_ptr<UrlScope> scope;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> sent{false};
  IpcReply reply;  // fetch_send's
  // Registers the body and answers its id.
  std::function<std::uint64_t(std::shared_ptr<BodyStream>)> register_body;
  // Called once the transfer is over, whatever the outcome.
  std::function<void()> on_over;
  std::shared_ptr<CookieStore> cookies;
  Settings settings;

  // The driver's thread only.
  std::shared_ptr<Hop> hop;
  unsigned redirects = 0;
};

// Starts the transfer on the driver: `reply` gets the final response's head, then the body is
// filled. Any thread.
void start_transfer(const std::shared_ptr<Transfer>& t,
                    const std::shared_ptr<TransferDriver>& driver);

// Stops the transfer wherever it is (the page cancelled it). Any thread.
void stop_transfer(const std::shared_ptr<Transfer>& t,
                   const std::shared_ptr<TransferDriver>& driver);

}  // namespace shell::plugins::http
