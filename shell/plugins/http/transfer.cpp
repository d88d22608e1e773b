#include "shell/plugins/http/transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/core/format.hpp"
#include "shell/core/http_text.hpp"
#include "shell/core/url.hpp"

namespace shell::plugins::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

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

}  // namespace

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

}  // namespace shell::plugins::http
