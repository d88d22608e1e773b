/*
 * Runs one request as a chain of hops on the driver's thread. start_hop builds a libcurl easy
 * handle from the spec with libcurl's own redirect following off. on_header gathers each head and
 * stops the hop at a redirect it may follow. hop_done then either checks the target and starts a
 * new hop, or settles the outcome. publish_head answers the page with the final head, then creates
 * and registers the BodyStream. on_body fills that stream and pauses libcurl when the stream is
 * full, and the stream's resume and stop callbacks post work back onto the driver's thread.
 */
#include "shell/plugins/http/transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/format.hpp"
#include "shell/core/http_curl.hpp"
#include "shell/core/http_text.hpp"
#include "shell/core/url.hpp"

namespace shell::plugins::http {

// One request of a transfer: the first one, or one per redirect followed.
struct Hop {
  Transfer* transfer = nullptr;  // kept alive by the driver's completion while the hop runs
  CurlEasy easy;
  // libcurl reads this list through CURLOPT_HTTPHEADER, so it must outlive the hop's transfer.
  CurlList request_headers;
  // Zeroed so that an empty first byte in hop_done means libcurl wrote no message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string failure;  // what a callback met, when it threw
  // Cleared at each status line, so only the last head's headers remain.
  HeaderList headers;
  long status = 0;
  std::string reason;
  bool follow = false;  // a redirect to take: the hop was stopped at its head
  std::optional<std::string> location;
  std::shared_ptr<BodyStream> body;  // set once the final head was published
  std::uint64_t body_bytes = 0;      // taken into the body so far
  // Not reset between heads, so interim 1xx heads count toward the limit too.
  std::size_t head_bytes = 0;        // of the heads so far
  bool follow_redirects = true;      // false: a redirect is the final response
};

namespace {

// Compares byte by byte after tolower on unsigned char; different lengths fail at once.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// 300 and 304 are not here, so they come back as final responses.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void over(Transfer& t) {
  // on_over is cleared before it runs, so later or re-entrant calls to over do nothing.
  if (auto fn = std::exchange(t.on_over, nullptr)) fn();
}

// What a hop's callbacks need besides the hop.
struct HopContext {
  // libcurl's header and write callbacks get a raw pointer to this; the completion lambda in
  // start_hop owns it while the handle is in the driver.
  std::shared_ptr<Hop> hop;
  TransferDriver* driver;
  std::weak_ptr<TransferDriver> weak_driver;
};

// Called from the end of a head, from the first body chunk and from hop_done; only the first call
// creates the body, and later calls return at once. The resume and stop callbacks hold weak
// references, so they do nothing once the driver or the hop is gone.
void publish_head(HopContext& ctx) {
  Hop& hop = *ctx.hop;
  if (hop.body) return;
  Transfer& t = *hop.transfer;
  std::weak_ptr<Hop> weak_hop = ctx.hop;
  std::weak_ptr<TransferDriver> weak_driver = ctx.weak_driver;
  // The page read enough: the transfer goes on, on the driver's thread.
  auto resume = [weak_driver, weak_hop] {
    auto d = weak_driver.lock();
    if (!d) return;
    TransferDriver* raw = d.get();
    d->post([raw, weak_hop] {
      auto h = weak_hop.lock();
      // The handle may have finished or been removed between the post and this run, so it is
      // unpaused only while still active.
      if (h && raw->active(h->easy.get())) curl_easy_pause(h->easy.get(), CURLPAUSE_CONT);
    });
  };
  auto stop = [weak_driver, weak_hop] {
    auto d = weak_driver.lock();
    if (!d) return;
    TransferDriver* raw = d.get();
    d->post([raw, weak_hop] {
      if (auto h = weak_hop.lock()) raw->remove(h->easy.get());
    });
  };
  // The body shares the transfer's cancel flag, so cancelling either side is seen by both.
  hop.body = std::make_shared<BodyStream>(t.cancel, t.settings.buffered_bytes, std::move(resume),
                                          std::move(stop));
  const std::uint64_t rid = t.register_body(hop.body);
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& [name, value] : hop.headers)
    headers.push_back(nlohmann::ordered_json::array({name, value}));
  // The standard phrase wins over the server's. The server's text is used only when value_or gives
  // the empty string for an unknown status.
  const std::string_view canonical = shell::http_reason_phrase(hop.status).value_or("");
  const std::string reason = canonical.empty() ? hop.reason : std::string(canonical);
  nlohmann::ordered_json answer;
  answer["status"] = hop.status;
  answer["statusText"] = reason;
  answer["url"] = t.spec.url.href();
  answer["headers"] = std::move(headers);
  answer["rid"] = rid;
  // The single answer to the page: status, text, the URL of this hop (the last after redirects),
  // headers as [name, value] pairs in the order received, and the body's id.
  t.reply(IpcAnswer{true, answer.dump()});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ctx = *static_cast<HopContext*>(user);
  Hop& hop = *ctx.hop;
  // The callback body runs through curl_callback with hop.failure and 0. Any return other than n
  // makes libcurl abort the hop.
  return curl_callback(hop.failure, std::size_t{0}, [&]() -> std::size_t {
    const std::size_t n = size * count;
    // Header lines after the body exists are trailers and are ignored.
    if (hop.body) return n;  // trailers
    hop.head_bytes += n;
    if (hop.head_bytes > http_limits::kFetchHeadBytes) {
      hop.failure =
          format("the response head is larger than {} bytes", http_limits::kFetchHeadBytes);
      return 0;
    }
    std::string_view line(data, n);
    // A status line starts a new head, so fields from an interim or earlier head are cleared.
    // "HTTP/1.1 404 Not Found" gives the reason "Not Found"; "HTTP/2 200 " gives an empty one.
    if (line.starts_with("HTTP/")) {
      hop.headers.clear();
      hop.location.reset();
      hop.status = 0;
      hop.reason.clear();
      auto sp1 = line.find(' ');
      if (sp1 != std::string_view::npos) {
        auto rest = line.substr(sp1 + 1);
        auto sp2 = rest.find(' ');
        if (sp2 != std::string_view::npos)
          hop.reason = latin1_text(trim_http_whitespace(rest.substr(sp2 + 1)));
      }
      return n;
    }
    // A blank line ends a head, and the status comes from libcurl rather than from the text.
    if (trim_http_whitespace(line).empty()) {
      long status = 0;
      curl_easy_getinfo(hop.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      hop.status = status;
      if (status / 100 == 1) return n;  // an interim response: the real one follows
      // Returning 0 aborts with a write error, but hop_done sees `follow` with no failure and
      // treats it as a redirect.
      if (is_redirect(status) && hop.location && hop.follow_redirects) {
        hop.follow = true;
        return 0;  // stop here: the target is checked before anything is sent there
      }
      publish_head(ctx);
      return n;
    }
    auto colon = line.find(':');
    // Lines with no colon are skipped.
    if (colon == std::string_view::npos) return n;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_http_whitespace(line.substr(colon + 1));
    // Location is kept as raw bytes for resolution; the published copy is converted to text.
    if (iequals(name, "location")) hop.location = std::string(value);
    hop.headers.emplace_back(latin1_text(name), latin1_text(value));
    return n;
  });
}

// Writes each chunk into the body. Checking cancel first makes a cancelled transfer abort on its
// next chunk.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ctx = *static_cast<HopContext*>(user);
  Hop& hop = *ctx.hop;
  return curl_callback(hop.failure, std::size_t{0}, [&]() -> std::size_t {
    const std::size_t n = size * count;
    Transfer& t = *hop.transfer;
    if (t.cancel->load()) return 0;
    publish_head(ctx);
    // With a limit of 10 and 8 bytes taken, a 4-byte chunk gives 12 > 10 and fails the hop.
    if (hop.body_bytes + n > t.settings.body_bytes) {
      hop.failure = format("the body is larger than {} bytes", t.settings.body_bytes);
      return 0;
    }
    if (!hop.body->push(std::string_view(data, n))) {
      // body_bytes is not advanced here, because the same bytes arrive again after the resume.
      if (t.settings.on_pause) t.settings.on_pause(hop.body->buffered());
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and offers them again
    }
    hop.body_bytes += n;
    return n;
  });
}

// Bytes a URL cannot hold as they are (controls, blanks, non-ASCII), percent-encoded as a
// browser does with a Location it is given.
std::string encode_unsafe(std::string_view text) {
  // Bytes up to 0x20 and from 0x7F up are escaped; '%' itself is left alone, so existing escapes
  // pass through. "/a b" becomes "/a%20b".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The redirect target, resolved against the URL it came from; the error is the target as text.
std::expected<Url, std::string> resolve_location(const Url& base, const std::string& location) {
  // The base is set first, then the location is resolved relative to it. CURLU_NON_SUPPORT_SCHEME
  // lets any scheme parse, so hop_done can reject a non-https target with its own message.
  const std::string encoded = encode_unsafe(location);
  CurlUrl u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  std::string resolved;
  if (curl_url_set(u.get(), CURLUPART_URL, base.href().c_str(), 0) == CURLUE_OK &&
      curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK) {
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) == CURLUE_OK && out) {
      resolved = out;
      curl_free(out);
    }
  }
  // On any failure the error carries the raw location as text, for the rejection message.
  if (resolved.empty()) return std::unexpected(latin1_text(location));
  auto url = Url::parse(resolved);
  if (!url) return std::unexpected(latin1_text(location));
  return url;
}

void start_hop(const std::shared_ptr<Transfer>& tp, TransferDriver& driver,
               const std::weak_ptr<TransferDriver>& weak_driver);

// On the driver's thread, once a hop is over.
void hop_done(const std::shared_ptr<Transfer>& tp, const std::shared_ptr<HopContext>& ctx,
              CURLcode rc) {
  Transfer& t = *tp;
  Hop& hop = *ctx->hop;
  // The hop is no longer running, so stop_transfer finds no handle from here on.
  t.hop.reset();
  if (t.cookies) t.cookies->save();
  // A copy, because spec.url is replaced before a redirect's next hop.
  const Url url = t.spec.url;

  if (t.cancel->load()) {
    // The page hears of the cancel through the body if one was published, or else through the
    // reply.
    if (hop.body) {
      hop.body->fail(std::string(kCancelled));
    } else {
      t.reply.reject(kCancelled);
    }
    return over(t);
  }
  if (hop.follow && hop.failure.empty()) {
    const unsigned max_redirects =
        t.spec.max_redirections.value_or(t.settings.default_max_redirections);
    // redirects counts the ones already followed: with a limit of 2, the third redirect is
    // refused.
    if (t.redirects >= max_redirects) {
      t.reply.reject(format("error following redirect for url ({}): too many redirects (limit {})",
                            url.href(), max_redirects));
      return over(t);
    }
    auto target = resolve_location(url, *hop.location);
    // The target must resolve, be https and be in scope; otherwise nothing is sent to it and the
    // reply is rejected.
    if (!target || target->scheme() != "https" || !t.scope->allows(*target)) {
      t.reply.reject(format("url not allowed on the configured scope: {}",
                            target ? target->href() : target.error()));
      return over(t);
    }
    ++t.redirects;
    RequestSpec& spec = t.spec;
    // 301/302 after a POST and every 303 (but a HEAD) go on as GET without a body.
    if (hop.status == 303 ? spec.method != "HEAD" : (hop.status <= 302 && spec.method == "POST")) {
      spec.method = "GET";
      spec.body.reset();
      std::erase_if(spec.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
    }
    // Credentials stay with the origin they were given for.
    if (target->origin() != url.origin()) {
      std::erase_if(spec.headers, [](const auto& h) {
        return iequals(h.first, "authorization") || iequals(h.first, "cookie");
      });
    }
    spec.url = std::move(*target);
    // A fresh hop with a new easy handle; the old handle goes when the last reference to ctx does.
    return start_hop(tp, *ctx->driver, ctx->weak_driver);
  }
  // The cause is chosen in order: the callback's failure first, then libcurl's error buffer, then
  // the generic text for the code.
  std::string cause = !hop.failure.empty() ? hop.failure
                      : hop.errbuf[0]      ? std::string(hop.errbuf)
                                           : std::string(curl_easy_strerror(rc));
  cause = utf8_or_latin1(cause);
  // With no body published, a failure rejects the reply. A clean end with no body bytes, such as
  // HEAD or 204, publishes the head here, catching what it throws because no libcurl callback
  // wrapper is around it.
  if (!hop.body) {
    if (rc != CURLE_OK || !hop.failure.empty()) {
      t.reply.reject(format("error sending request for url ({}): {}", url.href(), cause));
      return over(t);
    }
    try {
      publish_head(*ctx);
    } catch (const std::exception& e) {
      t.reply.reject(format("error sending request for url ({}): {}", url.href(), e.what()));
      return over(t);
    }
  }
  // Here the body exists, so the outcome goes through the body and not through the reply.
  if (rc != CURLE_OK || !hop.failure.empty()) {
    hop.body->fail(format("error reading the response body for url ({}): {}", url.href(), cause));
  } else {
    hop.body->finish();
  }
  over(t);
}

void start_hop(const std::shared_ptr<Transfer>& tp, TransferDriver& driver,
               const std::weak_ptr<TransferDriver>& weak_driver) {
  Transfer& t = *tp;
  // The flag may have been set between the post and this run, or between two hops.
  if (t.cancel->load()) {
    t.reply.reject(kCancelled);
    return over(t);
  }
  const RequestSpec& spec = t.spec;
  auto ctx = std::make_shared<HopContext>();
  ctx->hop = std::make_shared<Hop>();
  ctx->driver = &driver;
  ctx->weak_driver = weak_driver;
  Hop& hop = *ctx->hop;
  hop.transfer = &t;
  hop.easy.reset(curl_easy_init());
  if (!hop.easy) {
    t.reply.reject("could not create an HTTP client");
    return over(t);
  }
  const unsigned max_redirects =
      spec.max_redirections.value_or(t.settings.default_max_redirections);
  // With a limit of 0, redirects are handed to the page as final responses.
  hop.follow_redirects = max_redirects != 0;

  bool has_content_type = false;
  std::vector<std::string> lines;
  for (const auto& [name, value] : spec.headers) {
    if (iequals(name, "content-type")) has_content_type = true;
    // An empty value is written as "Name;", which libcurl sends as a header with no value.
    lines.push_back(name + (value.empty() ? ";" : ": " + value));
  }
  // "Expect:" with no value keeps libcurl from adding its own Expect header.
  lines.emplace_back("Expect:");
  // Without this, libcurl would add its default form Content-Type for a body the page gave no
  // type.
  if (spec.body && !has_content_type) lines.emplace_back("Content-Type:");
  for (const auto& line : lines) {
    // curl_slist_append answers the list's head. Only the first append changes what
    // request_headers owns; on failure the list built so far stays owned.
    curl_slist* grown = curl_slist_append(hop.request_headers.get(), line.c_str());
    if (!grown) {
      t.reply.reject("could not create an HTTP client");
      return over(t);
    }
    if (!hop.request_headers) hop.request_headers.reset(grown);
  }

  CURL* easy = hop.easy.get();
  const std::string url_text = spec.url.href();
  curl_easy_setopt(easy, CURLOPT_URL, url_text.c_str());
  // https only, and libcurl's own following stays off, so every redirect comes back to hop_done to
  // be checked.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hop.request_headers.get());
  // A proxy's answer to CONNECT is never taken for the server's.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, ctx.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, ctx.get());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (t.settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, t.settings.ca_file->c_str());
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      spec.connect_timeout_ms.value_or(static_cast<long>(t.settings.connect_timeout.count())));
  // A transfer that stalls (no answer, or a body that stops coming) ends; a paused one does not.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(t.settings.stall_timeout.count()));
  if (spec.proxy) curl_easy_setopt(easy, CURLOPT_PROXY, spec.proxy->c_str());
  if (t.cookies) {
    curl_easy_setopt(easy, CURLOPT_SHARE, t.cookies->share());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the cookie engine on, no file here
  }
  // HEAD uses NOBODY. Any other method, or a GET with a body, is set verbatim; a plain GET uses
  // libcurl's default.
  if (spec.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (spec.method != "GET" || spec.body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  }
  if (spec.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body->size()));
    // libcurl does not copy POSTFIELDS, so spec.body must stay unchanged while this hop runs.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, spec.body->data());
  }

  // Set before the add, so a stop posted meanwhile finds the handle. The lambda keeps the transfer
  // and the callbacks' context alive until Done runs.
  t.hop = ctx->hop;
  if (!driver.add(easy, [tp, ctx](CURLcode rc) { hop_done(tp, ctx, rc); })) {
    t.hop.reset();
    t.reply.reject(kCancelled);
    return over(t);
  }
}

}  // namespace

void start_transfer(const std::shared_ptr<Transfer>& t,
                    const std::shared_ptr<TransferDriver>& driver) {
  std::weak_ptr<TransferDriver> weak = driver;
  TransferDriver* raw = driver.get();
  // If the driver is already stopping, the op is dropped and the reply is rejected here instead.
  if (!driver->post([t, raw, weak] { start_hop(t, *raw, weak); })) {
    t->reply.reject(kCancelled);
    over(*t);
  }
}

void stop_transfer(const std::shared_ptr<Transfer>& t,
                   const std::shared_ptr<TransferDriver>& driver) {
  // The flag comes first, so a hop between steps, or not yet started, sees it in on_body, hop_done
  // or start_hop. The removal's post result is not checked.
  t->cancel->store(true);
  TransferDriver* raw = driver.get();
  driver->post([t, raw] {
    if (t->hop) raw->remove(t->hop->easy.get());
  });
}

}  // namespace shell::plugins::http
