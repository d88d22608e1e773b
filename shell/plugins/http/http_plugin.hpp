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
// Transfers run on a blocking pool, never on the thread that calls `invoke`.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
  std::size_t blocking_threads = 4;
};

// The program's options. Test builds read ZORVANE_TEST_CA_FILE (extra trust anchors for the
// local servers of the end-to-end suite); release builds read nothing.
HttpOptions default_http_options();

std::unique_ptr<Plugin> http_plugin(HttpOptions options = default_http_options());

}  // namespace shell::plugins
