#pragma once
// The sign-in request to the HTTP API that the local service names as its endpoint.
// Passwords, tokens and bodies are never logged: nothing here writes to any log.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/http_limits.hpp"

namespace zorvane_ui::http {

struct LoginRequest {
  std::string username;
  std::string password;
  // One compact JSON object, keys "username" then "password".
  std::string serialize() const;
};

struct LoginResponse {
  std::string access_token;
  std::string refresh_token;
  bool operator==(const LoginResponse&) const = default;
  // Strict: an object with string members "accessToken" and "refreshToken" (each exactly once,
  // other members ignored) or an array of exactly two strings; nothing but white space after it.
  static std::optional<LoginResponse> deserialize(std::string_view text);
};

// Client settings. Production uses the defaults; certificate checks cannot be switched off.
struct LoginClientOptions {
  // Extra trust anchors (a PEM bundle) used instead of the system's; tests point it at a
  // throw-away CA. Never set by the program.
  std::optional<std::string> ca_bundle;
  std::chrono::milliseconds connect_timeout = shell::http_limits::kLoginConnectTimeout;
  // The whole sign-in; past it the sign-in fails as a send failure (no answer yet) or as an
  // unreadable body.
  std::chrono::milliseconds timeout = shell::http_limits::kLoginTimeout;
  // A proxy URL used instead of the environment's. Only tests set it.
  std::optional<std::string> proxy;
};

using LoginCallback =
    std::move_only_function<void(std::expected<LoginResponse, std::string> result)>;

// POSTs {"username","password"} to "{endpoint}/auth/login" and reads the two tokens. Errors:
// "HTTP request failed: {}", "Login failed ({code} {phrase}): {body}", "Parse response: {}".
// Bounded (shell/core/http_limits.hpp): an answer longer than any real one fails as
// "Parse response: error decoding response body"; an error text shows the beginning of a long
// error body; the whole sign-in has a time limit.
// The transfer runs as non-blocking I/O on the process's one HTTP thread; `done` is called once,
// on that thread (or at once on the calling thread when the request cannot even be built), and
// must only hand the result on. A client that cannot be created throws shell::FatalError.
void post_login_async(const std::string& endpoint, const std::string& username,
                      const std::string& password, LoginCallback done,
                      const LoginClientOptions& options = {});

// The same, waiting for the result on the calling thread.
std::expected<LoginResponse, std::string> post_login(const std::string& endpoint,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const LoginClientOptions& options = {});

// "Unauthorized" for 401; "<unknown status code>" for a code the fixed table lacks.
std::string_view reason_phrase(std::uint16_t code);

// The text of an error body: charset from the content-type value (utf-8 when absent, unusable
// or unknown), a byte-order mark overriding it, malformed sequences as U+FFFD. Result is UTF-8.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace zorvane_ui::http
