#include "app/http/login.hpp"

#include <curl/curl.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/core/fatal.hpp"
#include "shell/core/format.hpp"
#include "shell/core/http_curl.hpp"
#include "shell/core/http_limits.hpp"
#include "shell/core/http_text.hpp"

namespace zorvane_ui::http {

namespace {

// Failure kinds of the client, as the page sees them.
constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kSendError = "error sending request";
constexpr std::string_view kRedirectError = "error following redirect";
constexpr std::string_view kBodyError = "request or response body error";
constexpr std::string_view kDecodeError = "error decoding response body";

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using shell::CurlDeleter;
namespace limits = shell::http_limits;

// What the transfer saw of the final response head and its body.
struct Exchange {
  CURL* easy = nullptr;
  bool head_complete = false;
  bool informational = false;
  std::optional<std::string> content_type;
  std::string body;
  bool body_capped = false;      // an error body longer than is shown: the rest is not read
  bool answer_too_long = false;  // a success body longer than any answer
  std::string failure;           // what a callback met, when it threw
};

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != name[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  return shell::curl_callback(ex->failure, std::size_t{0}, [&] {
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new head (after 1xx ones): forget what the previous one said.
      ex->content_type.reset();
      auto space = line.find(' ');
      ex->informational =
          space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    } else if (line == "\r\n" || line == "\n") {
      if (!ex->informational) ex->head_complete = true;
    } else if (iequals_prefix(line, "content-type:") && !ex->content_type) {
      ex->content_type = std::string(shell::trim_http_whitespace(line.substr(13)));
    }
    return size * count;
  });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  return shell::curl_callback(ex->failure, std::size_t{0}, [&]() -> std::size_t {
    const std::size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool success = code >= 200 && code <= 299;
    const std::size_t cap = success ? limits::kLoginAnswerBytes : limits::kLoginErrorBodyBytes;
    if (ex->body.size() + n > cap) {
      // Stop reading: an answer this long is no answer; an error text shows its beginning.
      if (success) {
        ex->answer_too_long = true;
      } else {
        ex->body.append(data, cap - ex->body.size());
        ex->body_capped = true;
      }
      return 0;
    }
    ex->body.append(data, n);
    return n;
  });
}

std::string request_failed(std::string_view kind, const std::string& url = {}) {
  if (url.empty()) return shell::format("HTTP request failed: {}", kind);
  return shell::format("HTTP request failed: {} for url ({})", kind, url);
}

// Collects the members of the reply while nlohmann's strict parser walks it.
class LoginSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t& s) override { return value(true, &s); }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    if (!value(false)) return false;
    if (depth_ == 0) top_ = Top::Object;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value(false)) return false;
    if (depth_ == 0) top_ = Top::Array;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<LoginResponse> result() const {
    if (top_ == Top::Object && access_ && refresh_) return LoginResponse{*access_, *refresh_};
    if (top_ == Top::Array && items_.size() == 2) return LoginResponse{items_[0], items_[1]};
    return std::nullopt;
  }

 private:
  enum class Top { None, Object, Array };

  // Called for every value (containers included) before it is entered.
  bool value(bool is_string, const std::string* s = nullptr) {
    if (depth_ == 0) return is_string ? false : true;  // a bare scalar is never a reply
    if (depth_ != 1) return true;
    if (top_ == Top::Array) {
      if (!is_string) return false;
      items_.push_back(*s);
      return items_.size() <= 2;
    }
    std::optional<std::string>* slot = nullptr;
    if (key_ == "accessToken") slot = &access_;
    if (key_ == "refreshToken") slot = &refresh_;
    if (!slot) return true;
    if (!is_string || slot->has_value()) return false;
    *slot = *s;
    return true;
  }

  int depth_ = 0;
  Top top_ = Top::None;
  std::string key_;
  std::optional<std::string> access_, refresh_;
  std::vector<std::string> items_;
};

}  // namespace

std::string LoginRequest::serialize() const {
  nlohmann::ordered_json body;
  body["username"] = username;
  body["password"] = password;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LoginResponse> LoginResponse::deserialize(std::string_view text) {
  LoginSax sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return sax.result();
}

namespace {

// One sign-in on its way: the handles, the bytes they point at, and what came back.
struct Transfer {
  std::unique_ptr<CURLU, CurlDeleter> url;
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  std::string body;
  std::string normalized_url;
  Exchange ex;
  LoginCallback done;
};

// The request as built; a URL that cannot be used fails here without anything being sent.
std::expected<std::unique_ptr<Transfer>, std::string> prepare(const std::string& endpoint,
                                                              const std::string& username,
                                                              const std::string& password,
                                                              const LoginClientOptions& options) {
  global_init_once();
  const std::string url_text = shell::format("{}/auth/login", endpoint);
  auto t = std::make_unique<Transfer>();

  // The URL is parsed once, without guessing a scheme; what is fetched is what was parsed.
  t->url.reset(curl_url());
  if (!t->url) throw shell::FatalError("failed to create the HTTP client");
  if (curl_url_set(t->url.get(), CURLUPART_URL, url_text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(request_failed(kBuilderError));
  }
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl_url_get(t->url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    scheme_text = scheme;
    curl_free(scheme);
  }
  if (scheme_text != "http" && scheme_text != "https") {
    return std::unexpected(request_failed(kBuilderError));
  }
  t->normalized_url = url_text;
  char* full = nullptr;
  if (curl_url_get(t->url.get(), CURLUPART_URL, &full, 0) == CURLUE_OK) {
    t->normalized_url = full;
    curl_free(full);
  }

  t->curl.reset(curl_easy_init());
  if (!t->curl) throw shell::FatalError("failed to create the HTTP client");
  t->headers.reset(curl_slist_append(nullptr, "content-type: application/json"));
  if (!t->headers) throw shell::FatalError("failed to create the HTTP client");

  t->body = LoginRequest{username, password}.serialize();
  CURL* h = t->curl.get();
  t->ex.easy = h;
  curl_easy_setopt(h, CURLOPT_CURLU, t->url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_bundle) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_bundle->c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // The whole sign-in, answer included, has a limit: a server that holds the connection does
  // not keep the candidate waiting for good.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // A proxy's answer to CONNECT is never taken for the API's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.proxy) curl_easy_setopt(h, CURLOPT_PROXY, options.proxy->c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Every sign-in has a client of its own: no connection is shared with another one.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t->ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t->ex);
  return t;
}

// The outcome of a finished transfer.
std::expected<LoginResponse, std::string> finish(Transfer& t, CURLcode rc) {
  const Exchange& ex = t.ex;
  long code = 0;
  curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, &code);
  // Without a status from the server itself there was no answer.
  if (!ex.head_complete || code < 100 || code > 999) {
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return std::unexpected(request_failed(kBuilderError));
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      return std::unexpected(request_failed(kRedirectError, t.normalized_url));
    }
    return std::unexpected(request_failed(kSendError, t.normalized_url));
  }
  const bool body_read = (rc == CURLE_OK || ex.body_capped) && ex.failure.empty();
  const auto status = static_cast<std::uint16_t>(code);

  if (static_cast<std::uint16_t>(status - 200) >= 100) {
    std::string text;
    if (body_read) text = decode_body_text(ex.body, ex.content_type);
    return std::unexpected(
        shell::format("Login failed ({} {}): {}", status, reason_phrase(status), text));
  }
  if (ex.answer_too_long) return std::unexpected(shell::format("Parse response: {}", kDecodeError));
  if (!body_read) return std::unexpected(shell::format("Parse response: {}", kBodyError));
  auto parsed = LoginResponse::deserialize(ex.body);
  if (!parsed) return std::unexpected(shell::format("Parse response: {}", kDecodeError));
  return *parsed;
}

// Runs every sign-in of the process on one thread, as non-blocking transfers of one multi
// handle, so that a slow or silent server holds no runtime thread.
class Driver {
 public:
  static Driver& instance() {
    // Never destroyed: transfers may still run while the process ends.
    static Driver* driver = new Driver();
    return *driver;
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Driver() : multi_(curl_multi_init()) {
    if (!multi_) throw shell::FatalError("failed to create the HTTP client");
    try {
      std::thread([this] { shell::run_thread_body([this] { loop(); }); }).detach();
    } catch (const std::system_error&) {
      throw shell::FatalError("failed to spawn thread");
    }
  }

  void loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto& t : pending_) {
          CURL* h = t->curl.get();
          if (curl_multi_add_handle(multi_, h) != CURLM_OK) {
            deliver(*t, std::unexpected(request_failed(kSendError, t->normalized_url)));
            continue;
          }
          active_.emplace(h, std::move(t));
        }
        pending_.clear();
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = std::move(it->second);
        active_.erase(it);
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi_, t->curl.get());
        deliver(*t, finish(*t, rc));
      }
      // Sleep until a socket is ready, curl's next timer is due, or a new transfer arrives.
      long wait_ms = -1;
      curl_multi_timeout(multi_, &wait_ms);
      if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
      if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
  }

  static void deliver(Transfer& t, std::expected<LoginResponse, std::string> result) {
    try {
      t.done(std::move(result));
    } catch (const std::exception& e) {
      shell::report_fatal_error(e.what());
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> pending_;
  std::map<CURL*, std::unique_ptr<Transfer>> active_;  // only the driver thread touches it
};

}  // namespace

void post_login_async(const std::string& endpoint, const std::string& username,
                      const std::string& password, LoginCallback done,
                      const LoginClientOptions& options) {
  auto t = prepare(endpoint, username, password, options);
  if (!t) {
    done(std::unexpected(std::move(t.error())));
    return;
  }
  (*t)->done = std::move(done);
  Driver::instance().submit(std::move(*t));
}

std::expected<LoginResponse, std::string> post_login(const std::string& endpoint,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const LoginClientOptions& options) {
  std::promise<std::expected<LoginResponse, std::string>> result;
  auto future = result.get_future();
  post_login_async(
      endpoint, username, password,
      [&result](std::expected<LoginResponse, std::string> r) { result.set_value(std::move(r)); },
      options);
  return future.get();
}

std::string_view reason_phrase(std::uint16_t code) {
  return shell::http_reason_phrase(code).value_or("<unknown status code>");
}

}  // namespace zorvane_ui::http
