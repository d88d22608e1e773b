// The "http" plug-in against a real cpp-httplib server over TLS on loopback (certificates made by
// the openssl tool for each run): the URL scope, redirects, bodies to the end mark, failures and
// cancellation, cookies.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "shell/core/acl.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "tests/plugins_http/plugin_test_support.hpp"
#include "tests/plugins_http/tls_server_suite.hpp"

namespace {

using nlohmann::json;
using plugin_test::Answer;
using plugin_test::call;
using plugin_test::get_config;
using plugin_test::pattern_bytes;
using plugin_test::Pending;
using plugin_test::TempDir;
using plugin_test::unbase64;

// A scope with a single allowed URL pattern; the second part is left empty.
shell::acl::CommandScope scope_of(const std::string& pattern) {
  return shell::acl::CommandScope{{shell::acl::Json{{"url", pattern}}}, {}};
}

// Serves the routes over TLS and makes a plug-in that trusts the run's CA and keeps cookies in a
// jar under the fixture's temporary directory.
class HttpPlugin : public plugin_test::TlsServerSuite {
 protected:
  void SetUp() override {
    auto& s = make_server();
    s.Get("/ok/pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pattern_bytes(3 * 1024 * 1024 + 17), "application/pdf");
    });
    s.Get("/ok/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("small body", "text/plain");
    });
    // A 204 carries no body. The plug-in still answers with statusText "No Content", and the end
    // mark comes at once.
    s.Get("/ok/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/ok/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such document", "text/plain");
    });
    // The echo answers method|X-Test|Content-Type|body, and missing fields stay empty. A GET with
    // none of them gives "GET|||".
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Method", req.method);
      res.set_content(req.method + "|" + req.get_header_value("X-Test") + "|" +
                          req.get_header_value("Content-Type") + "|" + req.body,
                      "text/plain");
    };
    s.Get("/ok/echo", echo);
    s.Post("/ok/echo", echo);
    s.Put("/ok/echo", echo);
    s.Get("/ok/redirect-in", [](const httplib::Request&, httplib::Response& res) {
      // Against /ok/redirect-in, the relative target "small" resolves to /ok/small.
      res.set_redirect("small", 302);  // relative: resolved against the request URL
    });
    s.Get("/ok/redirect-out", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/secret", 302);
    });
    s.Get("/ok/redirect-http", [this](const httplib::Request&, httplib::Response& res) {
      // A 307 to plain http on the same server. The plug-in refuses it whatever the scope allows.
      res.set_redirect(server_->base("http") + "/ok/small", 307);
    });
    s.Get("/ok/loop", [](const httplib::Request&, httplib::Response& res) {
      // Redirects to itself every time, so only the redirect limit ends it.
      res.set_redirect("/ok/loop", 302);
    });
    s.Post("/ok/see-other", [](const httplib::Request&, httplib::Response& res) {
      // A 303 after a POST is followed with a GET, which sends no body.
      res.set_redirect("/ok/echo", 303);
    });
    s.Put("/ok/keep-method", [](const httplib::Request&, httplib::Response& res) {
      // A 307 keeps the method and the body.
      res.set_redirect("/ok/echo", 307);
    });
    s.Get("/secret", [this](const httplib::Request&, httplib::Response& res) {
      ++secret_hits_;
      res.set_content("secret", "text/plain");
    });
    // Promises 1000 bytes, sends 10 and drops the connection.
    s.Get("/ok/partial", [](const httplib::Request&, httplib::Response& res) {
      // Promises 1000 bytes. Returning false after 10 ends the response short of that length.
      res.set_content_provider(1000, "application/pdf",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;
                               });
    });
    // A body that never ends on its own.
    s.Get("/ok/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         // The 20 ms sleep paces the chunks. Once a write fails
                                         // because the client has gone, endless_stopped_ records
                                         // that the server stopped.
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         if (!sink.write("chunk", 5)) {
                                           endless_stopped_ = true;
                                           return false;
                                         }
                                         return true;
                                       });
    });
    s.Get("/ok/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      // Secure, so the cookie may only be sent back over https.
      res.set_header("Set-Cookie", "session=abc123; Path=/; Secure");
      res.set_content("set", "text/plain");
    });
    s.Get("/ok/cookie", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    server_->start();

    shell::plugins::HttpOptions options;
    options.ca_file = certs_->file("ca.pem");
    // The jar lives under data/ in the temporary directory. CookiesAreKeptInTheJar reads the file
    // and checks its permissions.
    options.cookie_jar = dir_.file("data/cookies.txt");
    plugin_ = shell::plugins::http_plugin(options);
    scope_ = scope_of("https://**");
  }

  void TearDown() override {
    plugin_.reset();
    server_.reset();
  }

  Answer fetch(const json& args, const shell::acl::CommandScope* scope = nullptr) {
    return call(*plugin_, "fetch", args, scope ? scope : &scope_);
  }

  // fetch + fetch_send; the send answer.
  Answer send(const json& args, const shell::acl::CommandScope* scope = nullptr) {
    Answer rid = fetch(args, scope);
    if (!rid.ok) return rid;
    // The request id must be an unsigned number, which fetch_send then takes as "rid".
    EXPECT_TRUE(rid.value.is_number_unsigned());
    return call(*plugin_, "fetch_send", {{"rid", rid.value}}, scope ? scope : &scope_);
  }

  // fetch_read_body until the end mark; every chunk must be non-empty base64.
  std::string read_all(std::uint64_t rid) {
    std::string out;
    // Every chunk must be non-empty base64, so a null value is the only end mark. The 10000 cap
    // turns a missing end mark into a failure.
    for (int i = 0; i < 10000; ++i) {
      Answer chunk = call(*plugin_, "fetch_read_body", {{"rid", rid}}, &scope_);
      EXPECT_TRUE(chunk.ok) << chunk.value;
      if (!chunk.ok || chunk.value.is_null()) return out;
      EXPECT_TRUE(chunk.value.is_string());
      EXPECT_FALSE(chunk.value.get<std::string>().empty());
      out += unbase64(chunk.value.get<std::string>());
    }
    ADD_FAILURE() << "no end mark";
    return out;
  }

  TempDir dir_{"http-plugin"};
  std::unique_ptr<shell::Plugin> plugin_;
  shell::acl::CommandScope scope_;
  std::atomic<int> secret_hits_{0};
  std::atomic<bool> endless_stopped_{false};
};

TEST_F(HttpPlugin, UrlsOutsideTheScopeAreRefusedWithTheScopeText) {
  const std::string http_url = server_->base("http") + "/ok/small";
  const auto narrow = scope_of("https://127.0.0.1:*/ok/**");
  const auto everything = scope_of("**");
  struct Case {
    std::string url;
    const shell::acl::CommandScope* scope;
  };
  // Every case is refused at fetch with the URL quoted as given, whether the scheme, the host, the
  // path or the text itself is wrong.
  const std::vector<Case> cases = {
      {http_url, &scope_},
      {"ftp://127.0.0.1/file", &scope_},
      {"file:///etc/passwd", &scope_},
      {"not a url", &scope_},
      {"", &scope_},
      {url("/secret"), &narrow},
      {"https://localhost/ok/small", &narrow},
      // A scope wider than the plug-in still fetches https only.
      {http_url, &everything},
      {"file:///etc/passwd", &everything},
  };
  for (const auto& c : cases) {
    // c.scope picks the scope for each case, so the same URL can be tried under the fixture scope
    // and under the wider ones.
    Answer a = fetch(get_config(c.url), c.scope);
    EXPECT_FALSE(a.ok) << c.url;
    EXPECT_EQ(a.value, "url not allowed on the configured scope: " + c.url);
  }
  // A grant without a scope allows nothing.
  Pending none = plugin_test::start(*plugin_, "fetch", get_config(url("/ok/small")), nullptr);
  Answer a = none.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "url not allowed on the configured scope: " + url("/ok/small"));
}

TEST_F(HttpPlugin, BodiesAreReadToTheEndMark) {
  struct Case {
    std::string path;
    int status;
    std::string status_text;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/ok/pdf", 200, "OK", pattern_bytes(3 * 1024 * 1024 + 17)},
      {"/ok/empty", 204, "No Content", ""},
      {"/ok/missing", 404, "Not Found", "no such document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer head = send(get_config(url(c.path)));
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["status"], c.status);
    EXPECT_EQ(head.value["statusText"], c.status_text);
    // No redirect happens here, so the final url equals the one requested.
    EXPECT_EQ(head.value["url"], url(c.path));
    ASSERT_TRUE(head.value["headers"].is_array());
    EXPECT_EQ(read_all(head.value["rid"].get<std::uint64_t>()), c.body);
    // After the end mark the body's id is gone.
    Answer again = call(*plugin_, "fetch_read_body", {{"rid", head.value["rid"]}}, &scope_);
    EXPECT_FALSE(again.ok);
  }
}

TEST_F(HttpPlugin, MethodHeadersAndBodyAreSentAsGiven) {
  // The lowercase method "post" goes out as POST. The data bytes 123 and 125 become the body "{}".
  json args = {{"clientConfig",
                {{"method", "post"},
                 {"url", url("/ok/echo")},
                 {"headers", json::array({json::array({"X-Test", "yes"}),
                                          json::array({"Content-Type", "application/json"})})},
                 {"data", json::array({123, 125})}}}};
  Answer head = send(args);
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(read_all(head.value["rid"]), "POST|yes|application/json|{}");
  bool found = false;
  for (const auto& h : head.value["headers"])
    if (h[0] == "X-Seen-Method" && h[1] == "POST") found = true;
  EXPECT_TRUE(found) << head.value["headers"];

  // Header injection through a value is refused before anything is sent.
  json bad = {{"clientConfig",
               {{"method", "GET"},
                {"url", url("/ok/echo")},
                {"headers", json::array({json::array({"X-Test", "a\r\nX-Evil: 1"})})},
                {"data", nullptr}}}};
  // A CR LF inside a header value is refused at fetch, so no request is made.
  EXPECT_FALSE(fetch(bad).ok);
}

TEST_F(HttpPlugin, RedirectsAreFollowedOnlyWithinTheScope) {
  const auto narrow = scope_of("https://127.0.0.1:*/ok/**");
  Answer in = send(get_config(url("/ok/redirect-in")), &narrow);
  ASSERT_TRUE(in.ok) << in.value;
  EXPECT_EQ(in.value["status"], 200);
  EXPECT_EQ(in.value["url"], url("/ok/small"));
  EXPECT_EQ(read_all(in.value["rid"]), "small body");

  Answer out = send(get_config(url("/ok/redirect-out")), &narrow);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "url not allowed on the configured scope: " + url("/secret"));
  // A hit count of zero shows the redirect target was checked against the scope before it was
  // requested.
  EXPECT_EQ(secret_hits_.load(), 0);

  // Out of the scheme even where the scope itself would allow it.
  const auto everything = scope_of("**");
  Answer http = send(get_config(url("/ok/redirect-http")), &everything);
  EXPECT_FALSE(http.ok);
  EXPECT_EQ(http.value,
            "url not allowed on the configured scope: " + server_->base("http") + "/ok/small");

  Answer loop = send(get_config(url("/ok/loop")));
  EXPECT_FALSE(loop.ok);
  // The loop ends with a "too many redirects" error, not with the looping 302 as the answer.
  EXPECT_NE(loop.value.get<std::string>().find("too many redirects"), std::string::npos);

  // maxRedirections 0: the redirect itself is the answer.
  json none = get_config(url("/ok/redirect-out"));
  // With maxRedirections at 0, no redirect is followed: the 302 is returned, and /secret is never
  // asked for.
  none["clientConfig"]["maxRedirections"] = 0;
  Answer kept = send(none);
  ASSERT_TRUE(kept.ok) << kept.value;
  EXPECT_EQ(kept.value["status"], 302);
  EXPECT_EQ(secret_hits_.load(), 0);
}

TEST_F(HttpPlugin, RedirectsChangeTheMethodAsHttpSays) {
  json post = {{"clientConfig",
                {{"method", "POST"},
                 {"url", url("/ok/see-other")},
                 {"headers", json::array()},
                 {"data", json::array({65})}}}};
  Answer other = send(post);
  ASSERT_TRUE(other.ok) << other.value;
  // The body byte 65 is gone after the 303, so the echo shows a GET with all fields empty.
  EXPECT_EQ(read_all(other.value["rid"]), "GET|||");

  json put = {{"clientConfig",
               {{"method", "PUT"},
                {"url", url("/ok/keep-method")},
                {"headers", json::array()},
                {"data", json::array({66})}}}};
  Answer kept = send(put);
  ASSERT_TRUE(kept.ok) << kept.value;
  // After the 307 the PUT keeps its body, byte 66, which the echo shows as "B".
  EXPECT_EQ(read_all(kept.value["rid"]), "PUT|||B");
}

TEST_F(HttpPlugin, ABodyCutShortFailsItsReadAndCanBeDropped) {
  Answer head = send(get_config(url("/ok/partial")));
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(head.value["status"], 200);
  const auto rid = head.value["rid"];
  Answer failed;
  // Reads until a failure or a null end mark. 100 reads are far more than ten bytes need.
  for (int i = 0; i < 100; ++i) {
    failed = call(*plugin_, "fetch_read_body", {{"rid", rid}}, &scope_);
    if (!failed.ok || failed.value.is_null()) break;
  }
  ASSERT_FALSE(failed.ok) << "a body cut short must not end with the end mark";
  EXPECT_NE(failed.value.get<std::string>().find("error reading the response body"),
            std::string::npos)
      << failed.value;
  // The page drops the body after a failed read; the id is gone either way.
  Answer dropped = call(*plugin_, "fetch_cancel_body", {{"rid", rid}}, &scope_);
  // A failed read already dropped the id, so cancelling it afterwards reports the id as invalid.
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.value, "resource id " + rid.dump() + " is invalid");
}

TEST_F(HttpPlugin, CancellingABodyStopsItsTransfer) {
  Answer head = send(get_config(url("/ok/endless")));
  ASSERT_TRUE(head.ok) << head.value;
  const auto rid = head.value["rid"];
  Answer first = call(*plugin_, "fetch_read_body", {{"rid", rid}}, &scope_);
  ASSERT_TRUE(first.ok);
  // Cancelled after a single read. The server then sees a failed write within 500 polls of 10 ms.
  Answer cancelled = call(*plugin_, "fetch_cancel_body", {{"rid", rid}}, &scope_);
  EXPECT_TRUE(cancelled.ok) << cancelled.value;
  for (int i = 0; i < 500 && !endless_stopped_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(endless_stopped_) << "the server still sends";
  EXPECT_FALSE(call(*plugin_, "fetch_read_body", {{"rid", rid}}, &scope_).ok);

  // A request cancelled before it is sent cannot be sent.
  Answer req = fetch(get_config(url("/ok/small")));
  ASSERT_TRUE(req.ok);
  // fetch_cancel drops a request that was made but not sent, so its id can no longer be sent.
  EXPECT_TRUE(call(*plugin_, "fetch_cancel", {{"rid", req.value}}, &scope_).ok);
  EXPECT_FALSE(call(*plugin_, "fetch_send", {{"rid", req.value}}, &scope_).ok);
  // Unknown ids.
  for (const char* command : {"fetch_send", "fetch_read_body", "fetch_cancel_body", "fetch_cancel"})
    EXPECT_EQ(call(*plugin_, command, {{"rid", 999999}}, &scope_).value,
              "resource id 999999 is invalid")
        << command;
}

TEST_F(HttpPlugin, CertificatesAreChecked) {
  // No ca_file is set, so the loopback certificate, signed by the run's own CA, does not verify
  // and fetch_send fails.
  shell::plugins::HttpOptions options;
  options.persist_cookies = false;
  auto untrusting = shell::plugins::http_plugin(options);
  Answer rid = call(*untrusting, "fetch", get_config(url("/ok/small")), &scope_);
  ASSERT_TRUE(rid.ok);
  Answer a = call(*untrusting, "fetch_send", {{"rid", rid.value}}, &scope_);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.get<std::string>().rfind(
                "error sending request for url (" + url("/ok/small") + "): ", 0),
            0u)
      << a.value;
}

TEST_F(HttpPlugin, CookiesAreKeptInTheJar) {
  Answer set = send(get_config(url("/ok/set-cookie")));
  ASSERT_TRUE(set.ok) << set.value;
  read_all(set.value["rid"]);
  Answer echo = send(get_config(url("/ok/cookie")));
  ASSERT_TRUE(echo.ok) << echo.value;
  // The Secure cookie from /ok/set-cookie comes back on the next https request to the same server.
  EXPECT_EQ(read_all(echo.value["rid"]), "session=abc123");

  std::ifstream jar(dir_.file("data/cookies.txt"));
  std::stringstream text;
  text << jar.rdbuf();
  EXPECT_NE(text.str().find("abc123"), std::string::npos);
  // The jar file must be readable and writable by its owner only, with no other permission bits
  // set.
  EXPECT_EQ(std::filesystem::status(dir_.file("data/cookies.txt")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A new plug-in reads the jar again.
  plugin_.reset();
  shell::plugins::HttpOptions options;
  options.ca_file = certs_->file("ca.pem");
  options.cookie_jar = dir_.file("data/cookies.txt");
  // A new plug-in made on the same jar path sends the saved cookie, so the jar is read again at
  // start.
  plugin_ = shell::plugins::http_plugin(options);
  Answer again = send(get_config(url("/ok/cookie")));
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(read_all(again.value["rid"]), "session=abc123");
}

}  // namespace
