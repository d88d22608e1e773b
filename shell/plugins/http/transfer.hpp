#pragma once
// One request's transfer over libcurl: the URL is fetched exactly as it was checked, every
// redirect target is checked against the scope again before anything is sent there, and the
// final response is streamed into a body.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/ipc.hpp"
#include "shell/core/url_scope.hpp"
#include "shell/plugins/http/body_stream.hpp"
#include "shell/plugins/http/cookie_store.hpp"
#include "shell/plugins/http/request_spec.hpp"

namespace shell::plugins::http {

struct Settings {
  std::optional<std::string> ca_file;
  unsigned default_max_redirections = 10;
};

struct Transfer {
  RequestSpec spec;
  std::shared_ptr<UrlScope> scope;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> sent{false};
  IpcReply reply;  // fetch_send's
  // Registers the body and answers its id.
  std::function<std::uint64_t(std::shared_ptr<BodyStream>)> register_body;
  std::shared_ptr<CookieStore> cookies;
  Settings settings;
};

// Answers `reply` with the final response's head, then fills its body; blocks until the
// transfer is over.
void run_transfer(Transfer& t);

}  // namespace shell::plugins::http
