// The client and its HTTP transport against a real local capture server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_server.hpp"
#include "crash/dsn.hpp"
#include "crash/http_transport.hpp"
#include "crash/hub.hpp"
#include "crash/startup.hpp"
#include "shell/core/fatal.hpp"

namespace {

using namespace std::chrono_literals;
using crash_test::Captured;
using crash_test::CaptureServer;
using crash_test::has_item;

// Answers every variable name with an empty optional, so settings built with it come from the DSN
// alone; it is the default lookup of transport_to.
crash::EnvLookup no_env() {
  return [](const char*) { return std::optional<std::string>(); };
}

// Parses the DSN, derives proxy and certificate settings through the given lookup, and returns the
// transport as a shared_ptr so a test can keep its own handle next to the client's and drop it on
// purpose.
std::shared_ptr<crash::HttpTransport> transport_to(const std::string& dsn_text,
                                                   const crash::EnvLookup& env = no_env()) {
  auto dsn = crash::parse_dsn(dsn_text);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions that return
  // void.
  EXPECT_TRUE(dsn) << dsn_text;
  auto settings = crash::settings_from_env(*dsn, env);
  // Two seconds bounds each connection attempt, so tests aimed at a closed port or a hanging
  // service finish quickly.
  settings.connect_timeout = 2s;
  return std::make_shared<crash::HttpTransport>(settings);
}

// The release value set here is what several tests later find in events and session attributes;
// `sessions` switches automatic session tracking on.
crash::ClientOptions options_for(const std::string& dsn, bool sessions = false) {
  crash::ClientOptions o;
  o.dsn = dsn;
  o.release = "zorvane-ui@0.1.0";
  o.environment = "production";
  o.send_default_pii = true;
  o.auto_session_tracking = sessions;
  return o;
}

// One capture followed by a close gives exactly one post, addressed to /api/<project>/envelope/
// for the DSN's project 42 and carrying the key from the DSN in the auth header.
TEST(CrashTransport, PostsEventEnvelopeWithAuthToTheProjectEndpoint) {
  CaptureServer server;
  auto transport = transport_to(server.dsn());
  crash::Client client(options_for(server.dsn()), transport);
  crash::Scope scope;
  // A breadcrumb on the scope handed to capture_event must come back as the event's first
  // breadcrumb value.
  scope.add_breadcrumb({{"message", "before"}}, 100);
  auto id =
      client.capture_event({{"message", {{"formatted", "hello"}}}, {"level", "error"}}, &scope);
  ASSERT_TRUE(id);
  // The server is only read after close has returned true; before that the post may still be in
  // flight.
  ASSERT_TRUE(client.close(2s));

  auto got = server.all();
  ASSERT_EQ(got.size(), 1u);
  const Captured& c = got[0];
  EXPECT_EQ(c.target, "/api/42/envelope/");
  EXPECT_EQ(c.content_type, "application/x-sentry-envelope");
  EXPECT_NE(c.auth.find("sentry_version=7"), std::string::npos) << c.auth;
  EXPECT_NE(c.auth.find(std::string("sentry_key=") + crash_test::kKey), std::string::npos);
  // The id that capture_event returns is used both as the envelope header and inside the event
  // itself.
  EXPECT_EQ(c.envelope.headers["event_id"], *id);
  EXPECT_EQ(c.envelope.headers["dsn"], server.dsn());
  EXPECT_TRUE(c.envelope.headers.contains("sent_at"));
  auto event = c.envelope.json_item("event");
  EXPECT_EQ(event["event_id"], *id);
  EXPECT_EQ(event["release"], "zorvane-ui@0.1.0");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "before");
}

TEST(CrashTransport, SessionBeginsAtStartAndEndsAsExitedAtClose) {
  CaptureServer server;
  crash::Client client(options_for(server.dsn(), true), transport_to(server.dsn()));
  client.start_session();
  // With tracking on, start_session posts the opening update and close posts the end, so two posts
  // arrive: the same sid goes from init true and "ok" to init false, "exited" and a duration.
  ASSERT_TRUE(client.close(2s));
  auto got = server.all();
  ASSERT_EQ(got.size(), 2u);
  auto first = got[0].envelope.json_item("session");
  auto last = got[1].envelope.json_item("session");
  EXPECT_EQ(first["init"], true);
  EXPECT_EQ(first["status"], "ok");
  EXPECT_EQ(first["attrs"]["release"], "zorvane-ui@0.1.0");
  EXPECT_EQ(last["sid"], first["sid"]);
  EXPECT_EQ(last["init"], false);
  EXPECT_EQ(last["status"], "exited");
  EXPECT_TRUE(last.contains("duration"));
}

// A fatal error of any thread reaches the service as a crash event and ends the tracked run
// as crashed; the process (and the other threads) go on.
TEST(CrashTransport, FatalErrorOfAThreadIsSentAsCrashEvent) {
  CaptureServer server;
  auto client = crash::init(options_for(server.dsn(), true), transport_to(server.dsn()));
  // Routes the shell's fatal errors to the crash client; it is undone at the end because the hook
  // is process-wide state.
  shell::set_fatal_error_hook(&crash::capture_fatal_error);
  client->start_session();
  crash::Hub::main()->configure_scope([](crash::Scope& s) {
    // The user is set on the process-wide hub, while the error is raised on another thread; seeing
    // id "7" in the event shows that thread's hub took its scope from the main one.
    s.set_user(crash::User{"7", "ada", std::nullopt, std::nullopt, {}});
  });
  std::thread([] {
    // run_thread_body receives the FatalError; the join returning shows the process carries on
    // after it.
    shell::run_thread_body([] { throw shell::FatalError("AppState mutex is broken"); });
  }).join();

  // The crash post is made by the transport's own thread, so the test waits for it instead of
  // closing first.
  auto crash_event = server.wait_for([](const Captured& c) { return has_item(c, "event"); });
  ASSERT_TRUE(crash_event);
  auto event = crash_event->envelope.json_item("event");
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "AppState mutex is broken");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["handled"], false);
  EXPECT_EQ(event["user"]["id"], "7");  // the thread's hub was forked from the process-wide one
  // The crash event and the session's end as "crashed" with one error travel in the same envelope.
  auto session = crash_event->envelope.json_item("session");
  EXPECT_EQ(session["status"], "crashed");
  EXPECT_EQ(session["errors"], 1);

  EXPECT_TRUE(crash::close(2s));
  // A crashed run is over: closing sends no second end.
  EXPECT_EQ(server.all().size(), 2u);
  shell::set_fatal_error_hook(nullptr);
  // Empties the main hub's scope and unbinds the client so later tests in this process start
  // without this user or client.
  crash::Hub::main()->configure_scope([](crash::Scope& s) { s = crash::Scope{}; });
  crash::Hub::main()->bind_client(nullptr);
}

// The server holds each answer for 20 s; close with a 500 ms limit must return false once that
// time is up instead of waiting for the answer.
TEST(CrashTransport, CloseGivesUpAfterItsTimeOutWhenTheServiceHangs) {
  CaptureServer server;
  server.delay_ms = 20000;
  auto transport = transport_to(server.dsn());
  crash::Client client(options_for(server.dsn()), transport);
  client.capture_event({{"level", "fatal"}}, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.close(500ms));
  // The measured time includes dropping the last handle, so the 4 s bound also shows that
  // destroying the transport does not wait out the 20 s answer.
  transport.reset();  // stops the thread with the exchange still in flight
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 4s);
}

TEST(CrashTransport, UnreachableServiceIsDroppedQuietly) {
  int port = 0;
  {
    // The server is destroyed at the end of this block, leaving a port that most likely has nobody
    // listening.
    CaptureServer gone;  // a port that was just free and is closed again
    port = gone.port();
  }
  const std::string dsn =
      std::string("http://") + crash_test::kKey + "@127.0.0.1:" + std::to_string(port) + "/42";
  crash::Client client(options_for(dsn), transport_to(dsn));
  // Capturing still hands out an id, and close still returns true: a send that cannot connect
  // counts as finished, not as pending.
  EXPECT_TRUE(client.capture_event({{"level", "error"}}, nullptr));
  EXPECT_TRUE(client.close(2s));
}

// The upper-case variable counts (the HTTP library alone would ignore it); the DSN's host is
// never resolved here, the proxy receives the absolute URL.
TEST(CrashTransport, SendsThroughTheProxyFromTheEnvironment) {
  CaptureServer proxy;
  // The .invalid domain never resolves, so the post can only arrive by way of the proxy, which
  // sees the absolute URL as its request target.
  const std::string dsn = std::string("http://") + crash_test::kKey + "@crash.invalid/42";
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto env = [proxy_url](const char* name) {
    return std::string(name) == "HTTP_PROXY" ? std::optional<std::string>(proxy_url) : std::nullopt;
  };
  crash::Client client(options_for(dsn), transport_to(dsn, env));
  client.capture_event({{"level", "error"}}, nullptr);
  ASSERT_TRUE(client.close(2s));
  auto got = proxy.all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "http://crash.invalid/api/42/envelope/");
}

// Certificate checks stay on unless SSL_VERIFY is "false".
TEST(CrashTransport, SslVerifyFalseTurnsCertificateChecksOff) {
  // A directory per process id keeps parallel runs of this test from sharing certificate files.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("zorvane-crash-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string command =
      "cd '" + dir +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a test certificate";
  {
    CaptureServer server(dir + "/self.pem", dir + "/self.key");
    for (const char* verify : {"", "true", "false"}) {
      // The empty string stands for SSL_VERIFY being unset: the lookup only answers when `verify`
      // has characters.
      auto env = [verify](const char* name) {
        return std::string(name) == "SSL_VERIFY" && *verify ? std::optional<std::string>(verify)
                                                            : std::nullopt;
      };
      crash::Client client(options_for(server.dsn()), transport_to(server.dsn(), env));
      client.capture_event({{"level", "error"}, {"extra", {{"verify", verify}}}}, nullptr);
      // close returns true even when the handshake fails, so all three rounds pass here; only the
      // server's capture list tells them apart.
      EXPECT_TRUE(client.close(5s));
    }
    auto got = server.all();
    ASSERT_EQ(got.size(), 1u);
    // Only the round with SSL_VERIFY "false" got through the untrusted certificate.
    EXPECT_EQ(got[0].envelope.json_item("event")["extra"]["verify"], "false");
  }
  std::filesystem::remove_all(dir);
}

// A service that asks for silence gets it: nothing of a limited category is posted until the
// time is up, whether the limit came as Retry-After or per category.
TEST(CrashTransport, RateLimitedServiceGetsNoFurtherPostsOfTheLimitedKind) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    int events_posted;    // of the five events
    int sessions_posted;  // of the two session updates
  };
  // The first event is always posted, since limits are only learned from its answer. A 429 holds
  // everything, with or without Retry-After; "error" holds only events, so both session updates
  // still go; "session" holds only sessions; an empty category list holds every kind.
  const std::vector<Case> cases = {
      {"429 Retry-After", 429, {{"Retry-After", "60"}}, 1, 0},
      {"429 bare", 429, {}, 1, 0},
      {"errors limited", 200, {{"X-Sentry-Rate-Limits", "60:error:organization"}}, 1, 2},
      {"sessions limited", 200, {{"X-Sentry-Rate-Limits", "60:session:project"}}, 5, 0},
      {"everything limited", 200, {{"X-Sentry-Rate-Limits", "60::organization"}}, 1, 0},
      {"not limited", 200, {}, 5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureServer server;
    server.answer_with(c.status, c.headers);
    auto transport = transport_to(server.dsn());
    crash::Client client(options_for(server.dsn()), transport);
    for (int i = 0; i < 5; ++i) client.capture_event({{"message", {{"formatted", "e"}}}}, nullptr);
    for (int i = 0; i < 2; ++i) {
      crash::Envelope session;
      session.add_json_item("session", {{"sid", "s"}, {"status", "ok"}});
      client.send_envelope(session);
    }
    // Flushing the transport waits for its queue without closing the client.
    ASSERT_TRUE(transport->flush(5s));
    int events = 0, sessions = 0;
    for (const auto& got : server.all()) {
      // has_item gives a bool, so each post adds 0 or 1 to the counts.
      events += has_item(got, "event");
      sessions += has_item(got, "session");
    }
    EXPECT_EQ(events, c.events_posted);
    EXPECT_EQ(sessions, c.sessions_posted);
  }
}

// The reporter copy posts for the same run as the main process, so the limits the service set
// for one hold for the other: a watcher hears each change (and, coming late, what is in force),
// and a transport that takes them over posts nothing the service asked to hold back.
TEST(CrashTransport, RateLimitsAreHandedFromOneTransportToAnother) {
  CaptureServer server;
  server.answer_with(429, {{"Retry-After", "60"}});
  auto main_transport = transport_to(server.dsn());
  std::mutex mutex;
  std::vector<crash::RateLimitHolds> heard;
  // The watcher runs on the transport's thread, hence the mutex around `heard`.
  main_transport->watch_rate_limits([&](const crash::RateLimitHolds& holds) {
    std::lock_guard lock(mutex);
    heard.push_back(holds);
  });
  main_transport->send_event({{"message", {{"formatted", "first"}}}});
  ASSERT_TRUE(main_transport->flush(5s));
  crash::RateLimitHolds handed;
  {
    std::lock_guard lock(mutex);
    // The single 429 makes one change, with one hold under the key "" that covers every category.
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_EQ(heard[0].size(), 1u);
    handed = heard[0];
  }
  // The hold is kept as time still to run, so a few seconds after the 60 s answer it lies between
  // 55 and 60 s.
  EXPECT_GT(handed.at(""), 55s);
  EXPECT_LE(handed.at(""), 60s);

  server.answer_with(200, {});
  auto reporter_transport = transport_to(server.dsn());
  // The second transport has never had an answer of its own; only the adopted holds keep it from
  // posting.
  reporter_transport->adopt_rate_limits(handed);
  crash::Envelope crash_report;
  crash_report.add_json_item("event", {{"level", "fatal"}});
  crash_report.add_attachment({"minidump.dmp", "MDMP", "event.minidump"});
  crash_report.add_json_item("session", {{"sid", "s"}, {"status", "crashed"}});
  reporter_transport->send_envelope(crash_report);
  ASSERT_TRUE(reporter_transport->flush(5s));
  // The one post is the main transport's first event: the reporter's event, minidump attachment
  // and crashed session were all held back.
  EXPECT_EQ(server.all().size(), 1u);

  std::vector<crash::RateLimitHolds> late;
  main_transport->watch_rate_limits([&late](const crash::RateLimitHolds& h) { late.push_back(h); });
  // A watcher added later is called before watch_rate_limits returns, with the holds still in
  // force.
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].count(""), 1u);
  // nullptr is passed so that no watcher capturing this test's locals stays registered.
  main_transport->watch_rate_limits(nullptr);
}

// A normal end the reporter takes over leaves the run open here until the process is gone, so a
// crash on the way out ends it as crashed; an end nobody takes is sent by the client itself.
TEST(CrashTransport, AnEndAtExitCountsALaterCrashOnlyWhileTheReporterHoldsIt) {
  // Each case pairs the observer's answer, whether the reporter takes the end, with the session
  // statuses that should reach the server.
  const std::pair<bool, std::vector<std::string>> cases[] = {
      {true, {"ok", "crashed"}},
      {false, {"ok", "exited"}},
  };
  for (const auto& [reporter_takes_it, posted] : cases) {
    SCOPED_TRACE(reporter_takes_it);
    CaptureServer server;
    auto transport = transport_to(server.dsn());
    crash::Client client(options_for(server.dsn(), true), transport);
    client.start_session();
    std::vector<std::pair<std::string, bool>> told;
    // The observer hears each session update with whether it was posted here; its return value
    // says whether the reporter takes it over.
    client.set_session_observer([&](const nlohmann::json& update, bool sent_here) {
      told.emplace_back(update.value("status", ""), sent_here);
      return reporter_takes_it;
    });
    // If the reporter takes the "exited" end, the run stays open here and the fatal event below
    // ends it as "crashed", posted here; otherwise the client posts "exited" itself and the later
    // crash adds no session status.
    client.end_session_at_exit();
    client.capture_event({{"level", "fatal"}}, nullptr);
    ASSERT_TRUE(transport->flush(5s));

    std::vector<std::string> statuses;
    for (const auto& got : server.all()) {
      auto session = got.envelope.json_item("session");
      if (session.is_object()) statuses.push_back(session["status"]);
    }
    EXPECT_EQ(statuses, posted);
    ASSERT_GE(told.size(), 2u);
    // The first callback is the start; the second is the end at exit, which was not posted here.
    EXPECT_EQ(told[1], std::make_pair(std::string("exited"), false));
    if (reporter_takes_it) {
      ASSERT_EQ(told.size(), 3u);
      EXPECT_EQ(told[2], std::make_pair(std::string("crashed"), true));
    }
  }
}

// An envelope built elsewhere, here a page's JavaScript event, is posted with its own event_id and
// items unchanged.
TEST(CrashTransport, PageEnvelopeIsForwardedAsItCame) {
  CaptureServer server;
  crash::Client client(options_for(server.dsn()), transport_to(server.dsn()));
  crash::Envelope page;
  page.headers["event_id"] = "0123456789abcdef0123456789abcdef";
  page.add_json_item("event", {{"platform", "javascript"}, {"message", "page error"}});
  EXPECT_TRUE(client.send_envelope(page));
  ASSERT_TRUE(client.close(2s));
  auto got = server.all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].envelope.headers["event_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(got[0].envelope.json_item("event")["message"], "page error");
  // After close the client accepts nothing more, and send_envelope reports that with false.
  EXPECT_FALSE(client.send_envelope(page));  // closed
}

}  // namespace
