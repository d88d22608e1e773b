#include "shell/plugins/http/http_plugin.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/format.hpp"
#include "shell/core/http_text.hpp"
#include "shell/core/runtime.hpp"
#include "shell/core/url.hpp"
#include "shell/core/url_scope.hpp"

namespace shell::plugins {

namespace {

using nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The largest chunk one fetch_read_body answers (before base64).
constexpr std::size_t kMaxChunk = 1 << 20;
constexpr std::string_view kCancelled = "Request cancelled";

std::string invalid_resource(std::uint64_t rid) {
  return format("resource id {} is invalid", rid);
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A JSON number that is a whole number from 0 up.
std::optional<std::uint64_t> natural(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ---------------------------------------------------------------------------------------------
// Cookies shared by every transfer, kept in one jar file.

class CookieStore {
 public:
  CookieStore() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieStore::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieStore::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~CookieStore() { curl_share_cleanup(share_); }
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;

  CURLSH* share() const { return share_; }

  // Reads the jar (when it exists) and remembers it for `save`.
  void open(std::filesystem::path jar) {
    std::lock_guard lock(jar_mutex_);
    jar_ = std::move(jar);
    std::error_code ec;
    if (!std::filesystem::exists(*jar_, ec)) return;
    CURL* easy = curl_easy_init();
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, jar_->c_str());
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "RELOAD");
    curl_easy_cleanup(easy);
  }

  // Writes every cookie to the jar: a new file, private to the user from the start, renamed
  // over the old one, so a reader never sees half a jar.
  void save() {
    std::lock_guard lock(jar_mutex_);
    if (!jar_) return;
    CURL* easy = curl_easy_init();
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_slist* cookies = nullptr;
    curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies);
    std::string text = "# Netscape HTTP Cookie File\n";
    for (curl_slist* c = cookies; c; c = c->next) text += std::string(c->data) + "\n";
    curl_slist_free_all(cookies);
    curl_easy_cleanup(easy);
    if (text == last_saved_) return;

    std::error_code ec;
    const auto dir = jar_->parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      ::chmod(dir.c_str(), 0700);
    }
    std::string tmp = jar_->string() + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), jar_->c_str()) != 0) {
      ::unlink(tmp.c_str());
      return;
    }
    last_saved_ = std::move(text);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CookieStore*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CookieStore*>(self)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    return data == CURL_LOCK_DATA_COOKIE ? cookie_mutex_ : other_mutex_;
  }

  CURLSH* share_;
  std::mutex cookie_mutex_, other_mutex_;
  std::mutex jar_mutex_;
  std::optional<std::filesystem::path> jar_;
  std::string last_saved_;
};

// ---------------------------------------------------------------------------------------------
// A response body: filled by its transfer, read by the page one chunk at a time.

class BodyStream {
 public:
  explicit BodyStream(std::shared_ptr<std::atomic<bool>> cancel) : cancel_(std::move(cancel)) {}

  // Called once the reader has seen the end or the failure.
  void on_close(std::function<void()> fn) { on_close_ = std::move(fn); }

  bool cancelled() const { return cancel_->load(); }

  void push(std::string_view data) {
    if (data.empty()) return;
    std::optional<IpcReply> reader;
    std::string chunk;
    {
      std::lock_guard lock(mutex_);
      chunks_.emplace_back(data);
      if (!pending_) return;
      reader = std::exchange(pending_, std::nullopt);
      chunk = take_locked();
    }
    reader->resolve(base64(chunk));
  }

  void finish() { end(std::nullopt); }
  void fail(std::string error) { end(std::move(error)); }

  void read(IpcReply reply) {
    enum { Chunk, End, Error, Wait } what = Wait;
    std::string chunk, error;
    {
      std::lock_guard lock(mutex_);
      if (pending_) {
        reply.reject("a read of this body is already waiting");
        return;
      }
      if (!chunks_.empty()) {
        chunk = take_locked();
        what = Chunk;
      } else if (state_ == State::Done) {
        what = End;
      } else if (state_ == State::Failed) {
        error = error_;
        what = Error;
      } else {
        pending_ = std::move(reply);
      }
    }
    switch (what) {
      case Chunk:
        reply.resolve(base64(chunk));
        break;
      // The id goes before the answer, so that a command sent after it finds the id gone.
      case End:
        close();
        reply.resolve(nullptr);
        break;
      case Error:
        close();
        reply.reject(error);
        break;
      case Wait:
        break;
    }
  }

  // Stops the transfer; a waiting reader learns it was cancelled.
  void cancel() {
    cancel_->store(true);
    end(std::string(kCancelled));
  }

 private:
  enum class State { Open, Done, Failed };

  void end(std::optional<std::string> error) {
    std::optional<IpcReply> reader;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Open) return;
      state_ = error ? State::Failed : State::Done;
      if (error) error_ = *error;
      if (error) chunks_.clear();  // a failed body is not handed out in part after the failure
      reader = std::exchange(pending_, std::nullopt);
    }
    if (!reader) return;
    close();
    if (error) {
      reader->reject(*error);
    } else {
      reader->resolve(nullptr);
    }
  }

  void close() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      fn = std::exchange(on_close_, nullptr);
    }
    if (fn) fn();
  }

  std::string take_locked() {
    std::string out;
    while (!chunks_.empty() && out.size() < kMaxChunk) {
      std::string& front = chunks_.front();
      const std::size_t room = kMaxChunk - out.size();
      if (front.size() <= room) {
        out += front;
        chunks_.pop_front();
      } else {
        out.append(front, 0, room);
        front.erase(0, room);
      }
    }
    return out;
  }

  std::shared_ptr<std::atomic<bool>> cancel_;
  std::mutex mutex_;
  std::deque<std::string> chunks_;
  State state_ = State::Open;
  std::string error_;
  std::optional<IpcReply> pending_;
  std::function<void()> on_close_;
};

// ---------------------------------------------------------------------------------------------
// A request as the page described it, its URL already checked.

struct RequestSpec {
  std::string method;
  Url url;
  HeaderList headers;
  std::optional<std::string> body;
  std::optional<long> connect_timeout_ms;
  std::optional<unsigned> max_redirections;
  std::optional<std::string> proxy;
};

std::expected<RequestSpec, std::string> parse_client_config(const json& config,
                                                            const UrlScope& scope) {
  if (!config.is_object()) return std::unexpected(std::string("clientConfig must be an object"));
  if (!config.contains("url") || !config["url"].is_string())
    return std::unexpected(std::string("clientConfig.url must be a text"));
  const std::string url_text = config["url"].get<std::string>();
  auto url = scope.check(url_text);
  if (!url) return std::unexpected(url.error());
  // The scope may be wider than the plug-in: only https is ever fetched.
  if (url->scheme() != "https")
    return std::unexpected(format("url not allowed on the configured scope: {}", url_text));

  RequestSpec spec{"GET",        std::move(*url), {},          std::nullopt,
                   std::nullopt, std::nullopt,    std::nullopt};
  if (config.contains("method") && !config["method"].is_null()) {
    if (!config["method"].is_string() || !is_token(config["method"].get<std::string>()))
      return std::unexpected(std::string("invalid HTTP method"));
    spec.method = config["method"].get<std::string>();
    std::transform(spec.method.begin(), spec.method.end(), spec.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  if (config.contains("headers") && !config["headers"].is_null()) {
    const json& headers = config["headers"];
    if (!headers.is_array()) return std::unexpected(std::string("headers must be a list"));
    for (const json& pair : headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(std::string("a header must be a [name, value] pair of texts"));
      std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
      if (!is_token(name)) return std::unexpected(format("invalid header name {}", name));
      if (!is_header_value(value))
        return std::unexpected(format("invalid value of header {}", name));
      spec.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (config.contains("data") && !config["data"].is_null()) {
    const json& data = config["data"];
    if (!data.is_array()) return std::unexpected(std::string("data must be a list of bytes"));
    std::string body;
    body.reserve(data.size());
    for (const json& b : data) {
      auto byte = natural(b);
      if (!byte || *byte > 255) return std::unexpected(std::string("data must be a list of bytes"));
      body.push_back(static_cast<char>(*byte));
    }
    spec.body = std::move(body);
  }
  if (config.contains("connectTimeout") && !config["connectTimeout"].is_null()) {
    auto ms = natural(config["connectTimeout"]);
    if (!ms) return std::unexpected(std::string("connectTimeout must be a number of milliseconds"));
    spec.connect_timeout_ms = static_cast<long>(std::min<std::uint64_t>(*ms, 1u << 30));
  }
  if (config.contains("maxRedirections") && !config["maxRedirections"].is_null()) {
    auto max = natural(config["maxRedirections"]);
    if (!max) return std::unexpected(std::string("maxRedirections must be a number"));
    spec.max_redirections = static_cast<unsigned>(std::min<std::uint64_t>(*max, 1000));
  }
  if (config.contains("proxy") && !config["proxy"].is_null()) {
    // {all|https: "url" | {url}}: the proxy for https requests.
    const json& proxy = config["proxy"];
    for (const char* key : {"https", "all"}) {
      if (!proxy.is_object() || !proxy.contains(key)) continue;
      const json& p = proxy[key];
      if (p.is_string()) spec.proxy = p.get<std::string>();
      if (p.is_object() && p.contains("url") && p["url"].is_string())
        spec.proxy = p["url"].get<std::string>();
      if (spec.proxy) break;
    }
  }
  return spec;
}

// ---------------------------------------------------------------------------------------------
// One request's transfer: every hop of its redirects, the final response streamed into a body.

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

struct Hop {
  Transfer* transfer = nullptr;
  CURL* easy = nullptr;
  const Url* url = nullptr;
  HeaderList headers;
  long status = 0;
  std::string reason;
  bool follow = false;  // a redirect to take: the hop was stopped at its head
  std::optional<std::string> location;
  std::shared_ptr<BodyStream> body;  // set once the final head was published
  bool follow_redirects = true;      // false: a redirect is the final response
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void publish_head(Hop& hop) {
  if (hop.body) return;
  hop.body = std::make_shared<BodyStream>(hop.transfer->cancel);
  const std::uint64_t rid = hop.transfer->register_body(hop.body);
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& [name, value] : hop.headers)
    headers.push_back(nlohmann::ordered_json::array({name, value}));
  const std::string_view canonical = shell::http_reason_phrase(hop.status).value_or("");
  const std::string reason = canonical.empty() ? hop.reason : std::string(canonical);
  nlohmann::ordered_json answer;
  answer["status"] = hop.status;
  answer["statusText"] = reason;
  answer["url"] = hop.url->href();
  answer["headers"] = std::move(headers);
  answer["rid"] = rid;
  hop.transfer->reply(IpcAnswer{true, answer.dump()});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop.body) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    hop.headers.clear();
    hop.location.reset();
    hop.status = 0;
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      auto rest = line.substr(sp1 + 1);
      auto sp2 = rest.find(' ');
      hop.reason = sp2 == std::string_view::npos
                       ? std::string()
                       : std::string(shell::trim_http_whitespace(rest.substr(sp2 + 1)));
    }
    return n;
  }
  if (shell::trim_http_whitespace(line).empty()) {
    long status = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    hop.status = status;
    if (status / 100 == 1) return n;  // an interim response: the real one follows
    if (is_redirect(status) && hop.location && hop.follow_redirects) {
      hop.follow = true;
      return 0;  // stop here: the target is checked before anything is sent there
    }
    publish_head(hop);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::string value(shell::trim_http_whitespace(line.substr(colon + 1)));
  if (iequals(name, "location")) hop.location = value;
  hop.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop.transfer->cancel->load()) return 0;
  publish_head(hop);
  hop.body->push(std::string_view(data, n));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancel->load() ? 1 : 0;
}

// The redirect target, resolved against the URL it came from.
std::expected<Url, std::string> resolve_location(const Url& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::unexpected(std::string("out of memory"));
  std::string resolved;
  if (curl_url_set(u, CURLUPART_URL, base.href().c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* out = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK && out) {
      resolved = out;
      curl_free(out);
    }
  }
  curl_url_cleanup(u);
  if (resolved.empty()) return std::unexpected(location);
  auto url = Url::parse(resolved);
  if (!url) return std::unexpected(location);
  return url;
}

void run_transfer(Transfer& t) {
  Url url = t.spec.url;
  std::string method = t.spec.method;
  std::optional<std::string> body = t.spec.body;
  HeaderList headers = t.spec.headers;
  const unsigned max_redirects =
      t.spec.max_redirections.value_or(t.settings.default_max_redirections);
  unsigned redirects = 0;

  for (;;) {
    CURL* easy = curl_easy_init();
    if (!easy) {
      t.reply.reject("could not create an HTTP client");
      return;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop;
    hop.transfer = &t;
    hop.easy = easy;
    hop.url = &url;
    hop.follow_redirects = max_redirects != 0;

    curl_slist* list = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
      if (iequals(name, "content-type")) has_content_type = true;
      list = curl_slist_append(list, (name + (value.empty() ? ";" : ": " + value)).c_str());
    }
    list = curl_slist_append(list, "Expect:");
    if (body && !has_content_type) list = curl_slist_append(list, "Content-Type:");

    curl_easy_setopt(easy, CURLOPT_URL, url.href().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (t.settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, t.settings.ca_file->c_str());
    if (t.spec.connect_timeout_ms)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, *t.spec.connect_timeout_ms);
    if (t.spec.proxy) curl_easy_setopt(easy, CURLOPT_PROXY, t.spec.proxy->c_str());
    if (t.cookies) {
      curl_easy_setopt(easy, CURLOPT_SHARE, t.cookies->share());
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the cookie engine on, no file here
    }
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || body) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    }

    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(list);
    if (t.cookies) t.cookies->save();

    if (t.cancel->load()) {
      if (hop.body) {
        hop.body->fail(std::string(kCancelled));
      } else {
        t.reply.reject(kCancelled);
      }
      return;
    }
    if (hop.follow) {
      if (redirects >= max_redirects) {
        t.reply.reject(
            format("error following redirect for url ({}): too many redirects (limit {})",
                   url.href(), max_redirects));
        return;
      }
      auto target = resolve_location(url, *hop.location);
      if (!target || target->scheme() != "https" || !t.scope->allows(*target)) {
        t.reply.reject(format("url not allowed on the configured scope: {}",
                              target ? target->href() : target.error()));
        return;
      }
      ++redirects;
      // 301/302 after a POST and every 303 (but a HEAD) go on as GET without a body.
      if (hop.status == 303 ? method != "HEAD" : (hop.status <= 302 && method == "POST")) {
        method = "GET";
        body.reset();
        std::erase_if(headers, [](const auto& h) {
          return iequals(h.first, "content-type") || iequals(h.first, "content-length");
        });
      }
      // Credentials stay with the origin they were given for.
      if (target->origin() != url.origin()) {
        std::erase_if(headers, [](const auto& h) {
          return iequals(h.first, "authorization") || iequals(h.first, "cookie") ||
                 iequals(h.first, "proxy-authorization");
        });
      }
      url = std::move(*target);
      continue;
    }
    const std::string cause = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (!hop.body) {
      if (rc != CURLE_OK) {
        t.reply.reject(format("error sending request for url ({}): {}", url.href(), cause));
        return;
      }
      publish_head(hop);
    }
    if (rc != CURLE_OK) {
      hop.body->fail(format("error reading the response body for url ({}): {}", url.href(), cause));
    } else {
      hop.body->finish();
    }
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// The plug-in: the resource table and the commands.

struct Table {
  std::mutex mutex;
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> requests;
  std::map<std::uint64_t, std::shared_ptr<BodyStream>> bodies;
};

std::optional<std::uint64_t> rid_arg(PluginCall& call) {
  std::optional<std::uint64_t> rid;
  if (call.args.is_object() && call.args.contains("rid")) rid = natural(call.args["rid"]);
  if (!rid) call.reply.reject(format("invalid args `rid` for command `{}`", call.key));
  return rid;
}

class HttpPlugin final : public Plugin {
 public:
  explicit HttpPlugin(HttpOptions options)
      : options_(std::move(options)),
        table_(std::make_shared<Table>()),
        cookies_(std::make_shared<CookieStore>()),
        runtime_(
            std::make_unique<Runtime>(1, std::max<std::size_t>(1, options_.blocking_threads))) {
    if (sodium_init() < 0) throw FatalError("libsodium could not be initialised");
    if (options_.persist_cookies && options_.cookie_jar) cookies_->open(*options_.cookie_jar);
  }

  ~HttpPlugin() override {
    stop_transfers();
    runtime_.reset();
  }

  std::string_view name() const override { return "http"; }

  void initialize(App& app) override {
    if (!options_.persist_cookies || options_.cookie_jar) return;
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
      base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      base = std::filesystem::path(home) / ".local" / "share";
    } else {
      return;  // nowhere to keep cookies: they live for this run only
    }
    options_.cookie_jar = base / app.config().identifier / "cookies.txt";
    cookies_->open(*options_.cookie_jar);
  }

  void on_exit() override { stop_transfers(); }

  bool invoke(std::string_view command, PluginCall& call) override {
    if (command == "fetch") {
      fetch(call);
    } else if (command == "fetch_send") {
      send(call);
    } else if (command == "fetch_read_body") {
      read_body(call);
    } else if (command == "fetch_cancel_body") {
      cancel_body(call);
    } else if (command == "fetch_cancel") {
      cancel(call);
    } else {
      return false;
    }
    return true;
  }

 private:
  void fetch(PluginCall& call) {
    if (!call.args.is_object() || !call.args.contains("clientConfig")) {
      call.reply.reject(format("invalid args `clientConfig` for command `{}`", call.key));
      return;
    }
    const json& config = call.args["clientConfig"];
    // Without a scope nothing is allowed.
    auto scope = call.scope ? UrlScope::from(*call.scope) : UrlScope::from(acl::CommandScope{});
    if (!scope) {
      call.reply.reject(scope.error());
      return;
    }
    auto spec = parse_client_config(config, *scope);
    if (!spec) {
      call.reply.reject(spec.error());
      return;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->spec = std::move(*spec);
    transfer->scope = std::make_shared<UrlScope>(std::move(*scope));
    transfer->cookies = cookies_;
    transfer->settings = Settings{options_.ca_file, options_.default_max_redirections};
    std::uint64_t rid;
    {
      std::lock_guard lock(table_->mutex);
      rid = table_->next_rid++;
      table_->requests.emplace(rid, transfer);
    }
    call.reply.resolve(rid);
  }

  void send(PluginCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    std::shared_ptr<Transfer> transfer;
    {
      std::lock_guard lock(table_->mutex);
      auto it = table_->requests.find(*rid);
      if (it != table_->requests.end()) transfer = it->second;
    }
    if (!transfer || transfer->sent.exchange(true)) {
      call.reply.reject(invalid_resource(*rid));
      return;
    }
    transfer->reply = call.reply;
    std::weak_ptr<Table> weak = table_;
    const std::uint64_t request_rid = *rid;
    transfer->register_body = [weak, request_rid](std::shared_ptr<BodyStream> body) {
      auto table = weak.lock();
      if (!table) return std::uint64_t{0};
      std::lock_guard lock(table->mutex);
      const std::uint64_t body_rid = table->next_rid++;
      table->requests.erase(request_rid);
      body->on_close([weak, body_rid] {
        if (auto t = weak.lock()) {
          std::lock_guard l(t->mutex);
          t->bodies.erase(body_rid);
        }
      });
      table->bodies.emplace(body_rid, std::move(body));
      return body_rid;
    };
    runtime_->spawn_blocking<bool>(
        [transfer] {
          run_transfer(*transfer);
          return true;
        },
        [transfer, weak, request_rid](std::expected<bool, JoinError> done) {
          // The request is over: its id goes (a body, when there is one, has its own).
          if (auto table = weak.lock()) {
            std::lock_guard lock(table->mutex);
            table->requests.erase(request_rid);
          }
          if (!done) transfer->reply.reject(done.error().to_string());
        });
  }

  void read_body(PluginCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    auto body = find_body(*rid);
    if (!body) {
      call.reply.reject(invalid_resource(*rid));
      return;
    }
    body->read(call.reply);
  }

  void cancel_body(PluginCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    std::shared_ptr<BodyStream> body;
    {
      std::lock_guard lock(table_->mutex);
      auto it = table_->bodies.find(*rid);
      if (it != table_->bodies.end()) {
        body = std::move(it->second);
        table_->bodies.erase(it);
      }
    }
    if (!body) {
      call.reply.reject(invalid_resource(*rid));
      return;
    }
    body->cancel();
    call.reply.resolve(nullptr);
  }

  void cancel(PluginCall& call) {
    auto rid = rid_arg(call);
    if (!rid) return;
    std::shared_ptr<Transfer> transfer;
    {
      std::lock_guard lock(table_->mutex);
      auto it = table_->requests.find(*rid);
      if (it != table_->requests.end()) {
        transfer = std::move(it->second);
        table_->requests.erase(it);
      }
    }
    if (!transfer) {
      call.reply.reject(invalid_resource(*rid));
      return;
    }
    transfer->cancel->store(true);
    call.reply.resolve(nullptr);
  }

  std::shared_ptr<BodyStream> find_body(std::uint64_t rid) {
    std::lock_guard lock(table_->mutex);
    auto it = table_->bodies.find(rid);
    return it == table_->bodies.end() ? nullptr : it->second;
  }

  void stop_transfers() {
    std::vector<std::shared_ptr<BodyStream>> bodies;
    {
      std::lock_guard lock(table_->mutex);
      for (auto& entry : table_->requests) entry.second->cancel->store(true);
      for (auto& entry : table_->bodies) bodies.push_back(entry.second);
    }
    for (auto& body : bodies) body->cancel();  // outside the lock: a closed body leaves the table
  }

  HttpOptions options_;
  std::shared_ptr<Table> table_;
  std::shared_ptr<CookieStore> cookies_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace

HttpOptions default_http_options() {
  HttpOptions options;
#ifdef ZORVANE_TEST_HOOKS
  if (const char* ca = std::getenv("ZORVANE_TEST_CA_FILE"); ca && *ca) options.ca_file = ca;
#endif
  return options;
}

std::unique_ptr<Plugin> http_plugin(HttpOptions options) {
  return std::make_unique<HttpPlugin>(std::move(options));
}

}  // namespace shell::plugins
