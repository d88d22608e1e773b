#pragma once
// "http": requests made on the page's behalf by the native side, within the URL scope of the
// grant. Only https URLs are fetched; every redirect target is checked against the scope again;
// a URL is parsed once and fetched exactly in the form that was checked.
//
// Commands (wire shapes in ui/src/ipc/wire.ts):
//   fetch {clientConfig}      -> request id (nothing is sent yet)
//   fetch_send {rid}          -> {status, statusText, url, headers, rid}: the response head and
//                                the id of its body, once the final response's head is in
//   fetch_read_body {rid}     -> next body chunk as base64 text, or null at the end
//   fetch_cancel_body {rid}   -> null; the body is dropped and its transfer stopped
//   fetch_cancel {rid}        -> null; the request is dropped or its transfer stopped
// Transfers run as non-blocking I/O on one thread of the plug-in, never on the thread that
// calls `invoke`; none waits for another. Memory and time are bounded (shell/core/http_limits.hpp):
// a body pauses its transfer while the page is behind, a stalled transfer ends.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/http_limits.hpp"
#include "shell/core/plugin.hpp"

namespace shell::plugins {

struct HttpOptions {
  // The cookie jar file. Unset: "cookies.txt" in the application's data directory, found when
  // the plug-in is initialised. Cookies are shared by every request of the plug-in.
  std::optional<std::filesystem::path> cookie_jar;
  bool persist_cookies = true;
  // Trust anchors (a PEM bundle) used instead of the system's. Only tests set it.
  std::optional<std::string> ca_file;
  // Redirects followed when the request names no limit.
  unsigned default_max_redirections = 10;
  // Bounds; tests lower them to reach them quickly.
  std::chrono::seconds stall_timeout = http_limits::kStallTimeout;
  std::size_t buffered_bytes = http_limits::kFetchBufferedBytes;
  std::uint64_t body_bytes = http_limits::kFetchBodyBytes;
  std::size_t open_bodies = http_limits::kFetchOpenBodies;
  std::size_t waiting_requests = http_limits::kFetchWaitingRequests;
  // Told the bytes waiting for the page each time a transfer pauses for it. Only tests set it.
  std::function<void(std::size_t buffered)> on_pause;
};

// The program's options. The test program reads ZORVANE_TEST_CA_FILE (extra trust anchors for
// the local servers of the end-to-end suite); the release program reads nothing.
HttpOptions default_http_options();

std::unique_ptr<Plugin> http_plugin(HttpOptions options = default_http_options());

}  // namespace shell::plugins
