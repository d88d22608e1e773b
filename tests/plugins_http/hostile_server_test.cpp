// The "http" plug-in against servers and pages that attack it: header bytes that are not UTF-8,
// bodies nobody reads, answers that never come, framing headers from the page. Bounds are lowered
// through the options so that each is reached quickly; a bound is shown by being hit (a refusal
// or a paused transfer), never by timing.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "shell/core/acl.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "tests/plugins_http/plugin_test_support.hpp"
#include "tests/plugins_http/raw_tls_server.hpp"
#include "tests/plugins_http/tls_server_suite.hpp"

namespace {

using nlohmann::json;
using plugin_test::Answer;
using plugin_test::call;
using plugin_test::get_config;
using plugin_test::pattern_bytes;
using plugin_test::Pending;
using plugin_test::RawTlsServer;
using plugin_test::SilentListener;
using plugin_test::TempDir;
using plugin_test::unbase64;

// Counts the entries of /proc/self/fd as a measure of open descriptors. The count includes "." and
// ".." and the descriptor of the directory stream itself, so it is off by a constant that cancels
// when two counts are compared. If the directory cannot be opened, it returns 0.
int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Each route stands for one hostile behaviour. Handlers that must stall block in hold() on
// released_, which only release() sets. mutex_ and changed_ are shared by those handlers, by
// on_pause and by wait_pauses; every waiter rechecks its own predicate after notify_all.
class HostileServer : public plugin_test::TlsServerSuite {
 protected:
  void SetUp() override {
    auto& s = make_server();
    s.Get("/pdf", [](const httplib::Request&, httplib::Response& res) {
      // 3 MiB plus 17 bytes is far above the 64 KiB buffered bound used below, so the transfer
      // must pause and resume many times. The odd 17 keeps the length from being a whole number of
      // buffered pieces.
      res.set_content(pattern_bytes(3 * 1024 * 1024 + 17), "application/pdf");
    });
    s.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("small body", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // A 404 whose 200000-byte body is not read at once, so each one stays an open body and
      // counts against the open-bodies bound.
      res.set_content(std::string(200000, 'x'), "text/plain");
    });
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         // Because the block is static, it is built once and every
                                         // call writes the same 8 KiB. Returning sink.write's
                                         // result keeps the provider going while the client takes
                                         // data, so the body never ends by itself.
                                         static const std::string block(8192, 'e');
                                         return sink.write(block.data(), block.size());
                                       });
    });
    // The head, then nothing until the test ends.
    s.Get("/stalled-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         // Five bytes go out, then the provider blocks until
                                         // release(). Returning false afterwards ends the response
                                         // without a proper end.
                                         sink.write("first", 5);
                                         hold();
                                         return false;
                                       });
    });
    // No head at all until the test ends.
    s.Get("/stalled-head", [this](const httplib::Request&, httplib::Response& res) {
      // Blocks before any status line is written, so the client sees a connection with no answer
      // at all.
      hold();
      res.set_content("late", "text/plain");
    });
    s.Post("/count", [this](const httplib::Request&, httplib::Response& res) {
      // GET and POST to /count both raise posts_, so a GET framed inside a POST body would also
      // show up in the count.
      ++posts_;
      res.set_content("counted", "text/plain");
    });
    s.Get("/count", [this](const httplib::Request&, httplib::Response& res) {
      ++posts_;
      res.set_content("counted", "text/plain");
    });
    server_->start();
    // Allows any https URL on any host and path. fetch and fetch_send check each URL against this
    // scope.
    scope_ = shell::acl::CommandScope{{shell::acl::Json{{"url", "https://**"}}}, {}};
  }

  void TearDown() override {
    // The plug-in goes first, so its transfers are cancelled while the server still runs.
    // release() then unblocks handlers waiting in hold(), so none is still blocked when the server
    // is destroyed.
    plugin_.reset();
    release();
    server_.reset();
  }

  // A plug-in with the given bounds; pauses are counted.
  void make_plugin(shell::plugins::HttpOptions options) {
    // Trusts the suite's own CA, so the loopback certificate verifies. With persist_cookies off,
    // no jar file is written.
    options.ca_file = certs_->file("ca.pem");
    options.persist_cookies = false;
    // on_pause gets the number of bytes buffered when a transfer paused. It records that size
    // under mutex_ and wakes wait_pauses.
    options.on_pause = [this](std::size_t buffered) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(buffered);
      changed_.notify_all();
    };
    plugin_ = shell::plugins::http_plugin(options);
  }

  void hold() {
    std::unique_lock lock(mutex_);
    // The predicate keeps a handler blocked through spurious wakeups and through the pause
    // notifications that share changed_.
    changed_.wait(lock, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (at most a generous while) until `count` pauses have been seen; their sizes.
  std::vector<std::size_t> wait_pauses(std::size_t count) {
    std::unique_lock lock(mutex_);
    // After 30 seconds this returns even with fewer pauses than asked, and the caller checks the
    // size. It returns every pause so far, which can be more than count.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return pauses_.size() >= count; });
    return pauses_;
  }

  Answer fetch(const json& args) { return call(*plugin_, "fetch", args, &scope_); }
  Answer send(const json& args) {
    // fetch answers with a request id, and fetch_send turns it into the head: status, statusText,
    // url, headers and a new rid for the body. A failed fetch is returned unchanged.
    Answer rid = fetch(args);
    if (!rid.ok) return rid;
    return call(*plugin_, "fetch_send", {{"rid", rid.value}}, &scope_);
  }
  Pending start_send(const std::string& u) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The Pending leaves fetch_send in flight until its get() is called.
    Answer rid = fetch(get_config(u));
    EXPECT_TRUE(rid.ok) << rid.value;
    return plugin_test::start(*plugin_, "fetch_send", {{"rid", rid.value}}, &scope_);
  }
  Answer read(const json& rid) {
    return call(*plugin_, "fetch_read_body", {{"rid", rid}}, &scope_);
  }
  std::string read_all(const json& rid) {
    std::string out;
    // Reads until a null chunk, the end mark. The 100000 cap turns a body that never ends into a
    // failure instead of a hang. On error it returns what was read so far.
    for (int i = 0; i < 100000; ++i) {
      Answer chunk = read(rid);
      EXPECT_TRUE(chunk.ok) << chunk.value;
      if (!chunk.ok || chunk.value.is_null()) return out;
      out += unbase64(chunk.value.get<std::string>());
    }
    ADD_FAILURE() << "no end mark";
    return out;
  }

  std::unique_ptr<shell::Plugin> plugin_;
  shell::acl::CommandScope scope_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::size_t> pauses_;
  std::atomic<int> posts_{0};
};

TEST_F(HostileServer, HeaderBytesThatAreNotUtf8ReadAsLatin1) {
  make_plugin({});
  // Answers each request head with exactly the bytes the lambda returns, so header lines can carry
  // bytes that are not UTF-8.
  RawTlsServer raw(certs_->file("server.pem"), certs_->file("server.key"),
                   [](const std::string& head) -> std::string {
                     if (head.starts_with("GET /disposition "))
                       return "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; "
                              "filename=\"r\xE9sum\xE9.pdf\"\r\nX-Raw: \xFF\x80\xC3\r\n"
                              "Content-Length: 4\r\nConnection: close\r\n\r\nbody";
                     if (head.starts_with("GET /reason "))
                       return "HTTP/1.1 599 Caf\xE9 \xFF\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n";
                     if (head.starts_with("GET /endless-head ")) {
                       std::string out = "HTTP/1.1 200 OK\r\n";
                       while (out.size() < 300 * 1024) out += "X-More: \xE9\xE9\xE9\xE9\r\n";
                       return out;
                     }
                     if (head.starts_with("GET /location "))
                       return "HTTP/1.1 302 Found\r\nLocation: /landed/r\xE9sum\xE9\r\n"
                              "Content-Length: 0\r\nConnection: close\r\n\r\n";
                     return "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n"
                            "landed";
                   });
  struct Case {
    std::string path;
    int status;
    std::string status_text;
    std::string final_url;
    json headers;  // expected among the answer's headers
    std::string body;
  };
  // Each header byte is read as one Latin-1 code point: 0xE9 gives U+00E9 and 0xFF gives U+00FF.
  // In the Location case the byte is instead percent-encoded into the final URL, so r\xE9sum\xE9
  // becomes r%E9sum%E9.
  const std::vector<Case> cases = {
      {"/disposition", 200, "OK", raw.base() + "/disposition",
       json::array(
           {json::array({"Content-Disposition", "attachment; filename=\"r\u00e9sum\u00e9.pdf\""}),
            json::array({"X-Raw", "\u00ff\u0080\u00c3"})}),
       "body"},
      {"/reason", 599, "Caf\u00e9 \u00ff", raw.base() + "/reason", json::array(), ""},
      {"/location", 200, "OK", raw.base() + "/landed/r%E9sum%E9", json::array(), "landed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer head = send(get_config(raw.base() + c.path));
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["status"], c.status);
    EXPECT_EQ(head.value["statusText"], c.status_text);
    EXPECT_EQ(head.value["url"], c.final_url);
    for (const auto& h : c.headers) {
      bool found = false;
      // Headers come as [name, value] pairs. Searching the whole list makes the check ignore order
      // and extra headers.
      for (const auto& got : head.value["headers"]) found = found || got == h;
      EXPECT_TRUE(found) << h << " in " << head.value["headers"];
    }
    EXPECT_EQ(read_all(head.value["rid"]), c.body);
  }

  // A head without end is refused once it is longer than any real one.
  Answer endless = send(get_config(raw.base() + "/endless-head"));
  EXPECT_FALSE(endless.ok);
  // 262144 bytes is 256 KiB, so the 300 KiB head above goes past it.
  EXPECT_EQ(endless.value, "error sending request for url (" + raw.base() +
                               "/endless-head): the response head is larger than 262144 bytes");

  // Many such answers leave no descriptor behind: every transfer's handle is cleaned up.
  auto one = [&] {
    Answer head = send(get_config(raw.base() + "/disposition"));
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(read_all(head.value["rid"]), "body");
  };
  // Five warm-up rounds come first, so a descriptor opened only on first use is already included
  // in before.
  for (int i = 0; i < 5; ++i) one();
  const int before = open_fds();
  for (int i = 0; i < 100; ++i) one();
  // A slack of two allows for descriptors that come and go. One descriptor leaked per answer would
  // add about 100.
  EXPECT_LE(open_fds(), before + 2) << "descriptors leak with each answer";
}

TEST_F(HostileServer, TheMemoryABodyHoldsIsBounded) {
  shell::plugins::HttpOptions options;
  // Bounds: 64 KiB buffered per body, 4 MiB in all per body, two open bodies and two requests made
  // but not sent.
  options.buffered_bytes = 64 * 1024;
  options.body_bytes = 4 * 1024 * 1024;
  options.open_bodies = 2;
  options.waiting_requests = 2;
  make_plugin(options);

  // A body the page does not read pauses its transfer at the bound (plus at most one piece of
  // libcurl's, 16 KiB), and goes on once the page reads.
  Answer endless = send(get_config(url("/endless")));
  ASSERT_TRUE(endless.ok) << endless.value;
  auto pauses = wait_pauses(1);
  ASSERT_EQ(pauses.size(), 1u) << "the transfer never paused";
  EXPECT_GE(pauses[0], 64u * 1024);
  // Up to 16 KiB over the bound is allowed, because a write already under way is taken whole
  // before the pause.
  EXPECT_LE(pauses[0], 64u * 1024 + 16 * 1024);
  Answer chunk = read(endless.value["rid"]);
  ASSERT_TRUE(chunk.ok) << chunk.value;
  EXPECT_EQ(unbase64(chunk.value.get<std::string>()).substr(0, 4), "eeee");
  // A read drains the buffer. The endless body then refills it, and the transfer pauses a second
  // time.
  pauses = wait_pauses(2);
  ASSERT_EQ(pauses.size(), 2u) << "the transfer did not go on after a read";
  EXPECT_LE(pauses[1], 64u * 1024 + 16 * 1024);
  // Read on, an endless body ends at the bound of one body.
  Answer failed = chunk;
  // Each successful read goes on with the next. The loop stops at the first failure, which comes
  // once 4194304 bytes (4 MiB) have arrived.
  for (int i = 0; i < 1000 && failed.ok; ++i) failed = read(endless.value["rid"]);
  ASSERT_FALSE(failed.ok) << "an endless body never ended";
  EXPECT_EQ(failed.value, "error reading the response body for url (" + url("/endless") +
                              "): the body is larger than 4194304 bytes");

  // Pausing and resuming loses and repeats nothing.
  Answer pdf = send(get_config(url("/pdf")));
  ASSERT_TRUE(pdf.ok) << pdf.value;
  // Waits for the third pause, the PDF's first, so read_all runs over a transfer that has already
  // paused.
  wait_pauses(3);
  EXPECT_EQ(read_all(pdf.value["rid"]), pattern_bytes(3 * 1024 * 1024 + 17));

  // Bodies the page never reads (an error status, as a PDF download leaves them) do not stay:
  // beyond two, the least recently read goes.
  std::vector<json> missing;
  // The endless and PDF bodies have ended by now. Three unread 404 bodies against a bound of two
  // then push out missing[0], the one read least recently.
  for (int i = 0; i < 3; ++i) {
    Answer head = send(get_config(url("/missing")));
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["status"], 404);
    missing.push_back(head.value["rid"]);
  }
  Answer gone = read(missing[0]);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, "resource id " + missing[0].dump() + " is invalid");
  // The newest body stays readable in full. At 200000 bytes it is also larger than the buffered
  // bound, so it pauses and resumes too.
  EXPECT_EQ(read_all(missing[2]), std::string(200000, 'x'));

  // Requests made and never sent: beyond two, the oldest goes.
  std::vector<json> waiting;
  // Three requests are made and none is sent, against a bound of two, so the oldest id is dropped.
  // .value is taken without checking ok.
  for (int i = 0; i < 3; ++i) waiting.push_back(fetch(get_config(url("/small"))).value);
  Answer dropped = call(*plugin_, "fetch_send", {{"rid", waiting[0]}}, &scope_);
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.value, "resource id " + waiting[0].dump() + " is invalid");
  Answer kept = call(*plugin_, "fetch_send", {{"rid", waiting[2]}}, &scope_);
  ASSERT_TRUE(kept.ok) << kept.value;
  EXPECT_EQ(read_all(kept.value["rid"]), "small body");
}

TEST_F(HostileServer, StalledTransfersEndAndNoneWaitsForAnother) {
  shell::plugins::HttpOptions options;
  // A transfer that makes no progress for one second ends with an error.
  options.stall_timeout = std::chrono::seconds(1);
  make_plugin(options);

  // Transfers that never get an answer do not hold up others.
  SilentListener silent;
  std::vector<Pending> hung;
  // Six sends to a listener that never answers stay in flight while /small is fetched. The /small
  // answer arriving shows they do not hold it up.
  for (int i = 0; i < 6; ++i) hung.push_back(start_send(silent.base() + "/never"));
  Answer head = send(get_config(url("/small")));
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(read_all(head.value["rid"]), "small body");

  struct Case {
    std::string path;
    std::string error_start;  // of fetch_send's error, or of the body read's
    bool head_arrives;
  };
  // With the head stalled, fetch_send itself fails. With the body stalled, the head arrives and a
  // later body read fails after the five bytes.
  const std::vector<Case> cases = {
      {"/stalled-head", "error sending request for url (" + url("/stalled-head") + "): ", false},
      {"/stalled-body",
       "error reading the response body for url (" + url("/stalled-body") + "): ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer sent = send(get_config(url(c.path)));
    Answer failed = sent;
    if (c.head_arrives) {
      ASSERT_TRUE(sent.ok) << sent.value;
      // The first read may return "first", and the stall then ends the body with an error. Ten
      // reads are a cap, not a timing.
      for (int i = 0; i < 10 && failed.ok; ++i) failed = read(sent.value["rid"]);
    }
    ASSERT_FALSE(failed.ok) << failed.value;
    // rfind with position 0 only matches at the start, so it checks the prefix. The rest of the
    // message is the underlying transfer error.
    EXPECT_EQ(failed.value.get<std::string>().rfind(c.error_start, 0), 0u) << failed.value;
  }
  // Those still waiting for the silent server end with the plug-in.
  plugin_.reset();
  // The hung sends had no answer at all and are still pending. Destroying the plug-in ends each of
  // them with "Request cancelled".
  for (auto& p : hung) {
    Answer a = p.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Request cancelled");
  }
}

TEST_F(HostileServer, ThePageCannotSetFramingOrHopByHopHeaders) {
  make_plugin({});
  // Every case is a framing or hop-by-hop header. Names are given in mixed case, such as
  // "content-length", "HOST" and "proxy-connection", so the refusal must not depend on case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Content-Length", "0"},
      {"content-length", "44"},
      {"Transfer-Encoding", "chunked"},
      {"HOST", "elsewhere.example"},
      {"Connection", "keep-alive"},
      {"Keep-Alive", "timeout=5"},
      {"Upgrade", "websocket"},
      {"TE", "trailers"},
      {"Trailer", "X-Checksum"},
      {"Expect", "100-continue"},
      {"Proxy-Authorization", "Basic Zm9vOmJhcg=="},
      {"proxy-connection", "keep-alive"},
  };
  // A length the page chose would frame a second request inside the body.
  const std::string smuggled = "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  json data = json::array();
  // "data" takes the body as an array of byte values, one number per character.
  for (char c : smuggled) data.push_back(static_cast<unsigned char>(c));
  for (const auto& [name, value] : cases) {
    json config = {{"clientConfig",
                    {{"method", "POST"},
                     {"url", url("/count")},
                     {"headers", json::array({json::array({name, value})})},
                     {"data", data}}}};
    Answer a = fetch(config);
    // The refusal comes at fetch, before any send, so nothing reaches the server.
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, "header " + name +
                           " is not allowed: framing and hop-by-hop headers belong to the HTTP "
                           "client");
  }
  // Zero means neither the POST nor a GET framed inside its body reached /count.
  EXPECT_EQ(posts_.load(), 0);
  // Ordinary headers still go.
  json fine = {{"clientConfig",
                {{"method", "POST"},
                 {"url", url("/count")},
                 {"headers", json::array({json::array({"Content-Type", "text/plain"}),
                                          json::array({"X-Proxy-Hint", "none"})})},
                 {"data", data}}}};
  // X-Proxy-Hint starts like a refused name but is not one. Content-Type is an ordinary header, so
  // both go through.
  Answer head = send(fine);
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(read_all(head.value["rid"]), "counted");
  // Exactly one hit: the POST arrives, and its body, the text of a request, is not framed as a
  // second one.
  EXPECT_EQ(posts_.load(), 1);
}

}  // namespace
