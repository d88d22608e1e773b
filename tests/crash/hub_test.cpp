// Hubs and scopes of the crash-report client: forking per thread, scope layers, what an event
// takes from its scope, and the enabled state of the client.

#include <gtest/gtest.h>

#include <thread>

#include "crash/hub.hpp"

namespace {

// Transport that keeps each sent event in memory and counts flush calls, always reporting success.
struct Recorder : crash::Transport {
  std::vector<nlohmann::json> events;
  int flushes = 0;
  void send_event(nlohmann::json event) override { events.push_back(std::move(event)); }
  bool flush(std::chrono::milliseconds) override {
    ++flushes;
    return true;
  }
};

// Options for a client with a three-breadcrumb limit; enabled=false gives a client that is
// configured but switched off.
crash::ClientOptions options(bool enabled = true) {
  crash::ClientOptions o;
  o.dsn = "https://0123456789abcdef0123456789abcdef@localhost/1";
  o.release = "zorvane-ui@0.1.0";
  o.environment = "staging";
  o.enabled = enabled;
  o.max_breadcrumbs = 3;
  return o;
}

class HubTest : public testing::Test {
 protected:
  // Hub::main is shared across the process, so each test resets its scope and unbinds its client
  // to keep the tests independent.
  void TearDown() override {
    crash::Hub::main()->configure_scope([](crash::Scope& s) { s = crash::Scope{}; });
    crash::Hub::main()->bind_client(nullptr);
  }
};

// A client is enabled only when enabled is set and the DSN is non-empty. close flushes the
// transport once and disables the client; capture_event then fails and sends nothing.
TEST_F(HubTest, ClientEnabledState) {
  auto recorder = std::make_shared<Recorder>();
  crash::Client enabled(options(), recorder);
  EXPECT_TRUE(enabled.is_enabled());
  EXPECT_FALSE(crash::Client(options(false), recorder).is_enabled());
  crash::ClientOptions no_dsn = options();
  no_dsn.dsn.clear();
  EXPECT_FALSE(crash::Client(no_dsn, recorder).is_enabled());

  EXPECT_TRUE(enabled.close(std::chrono::milliseconds(10)));
  EXPECT_EQ(recorder->flushes, 1);
  EXPECT_FALSE(enabled.is_enabled());
  EXPECT_FALSE(enabled.capture_event({{"message", "late"}}, nullptr));
  EXPECT_TRUE(recorder->events.empty());
}

TEST_F(HubTest, EventTakesScopeAndOptions) {
  auto recorder = std::make_shared<Recorder>();
  crash::Hub hub(std::make_shared<crash::Client>(options(), recorder));
  hub.configure_scope([](crash::Scope& s) {
    // The user's extra fields join the event's user object, but their "id" is dropped in favour of
    // the set id "u".
    s.set_user({"u", "n", "e@x", "127.0.0.1", {{"school", "S"}, {"id", "ignored"}}});
    s.set_extra("event.process", "crash-reporter");
    s.set_tag("t", "v");
  });
  // Five breadcrumbs against a limit of three leave "2", "3" and "4".
  for (int i = 0; i < 5; ++i) hub.add_breadcrumb({{"message", std::to_string(i)}});

  // Returns the 32-character event id. The event's own extra is merged with the scope's extras.
  auto id = hub.capture_event({{"message", "boom"}, {"extra", {{"mine", 1}}}});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  ASSERT_EQ(recorder->events.size(), 1u);
  const auto& e = recorder->events[0];
  EXPECT_EQ(e["event_id"], *id);
  EXPECT_EQ(e["release"], "zorvane-ui@0.1.0");
  EXPECT_EQ(e["environment"], "staging");
  EXPECT_EQ(e["user"], (nlohmann::json{{"id", "u"},
                                       {"username", "n"},
                                       {"email", "e@x"},
                                       {"ip_address", "127.0.0.1"},
                                       {"school", "S"}}));
  EXPECT_EQ(e["extra"], (nlohmann::json{{"mine", 1}, {"event.process", "crash-reporter"}}));
  EXPECT_EQ(e["tags"], (nlohmann::json{{"t", "v"}}));
  // At most max_breadcrumbs, oldest dropped first.
  ASSERT_EQ(e["breadcrumbs"]["values"].size(), 3u);
  EXPECT_EQ(e["breadcrumbs"]["values"][0]["message"], "2");
  EXPECT_EQ(e["breadcrumbs"]["values"][2]["message"], "4");

  // A hub without a client captures nothing.
  crash::Hub without_client;
  EXPECT_FALSE(without_client.capture_event({{"message", "x"}}));
}

// Changes made after push_scope are undone by pop_scope. Popping more often than pushing still
// leaves the outermost scope.
TEST_F(HubTest, ScopeLayers) {
  crash::Hub hub(std::make_shared<crash::Client>(options(), nullptr));
  hub.configure_scope([](crash::Scope& s) { s.set_extra("a", 1); });
  hub.push_scope();
  hub.configure_scope([](crash::Scope& s) {
    s.set_extra("b", 2);
    s.remove_extra("a");
  });
  EXPECT_EQ(hub.current_scope().extra().count("b"), 1u);
  EXPECT_EQ(hub.current_scope().extra().count("a"), 0u);
  hub.pop_scope();
  hub.pop_scope();  // the outermost scope stays
  EXPECT_EQ(hub.current_scope().extra().count("a"), 1u);
  EXPECT_EQ(hub.current_scope().extra().count("b"), 0u);
}

// On the main thread, current() is the main hub. Another thread's first current() forks its own
// hub, which shares the client and keeps main's scope as it was at that moment.
TEST_F(HubTest, ThreadsForkFromTheProcessWideHubAtFirstUse) {
  auto recorder = std::make_shared<Recorder>();
  auto client = crash::init(options(), recorder);
  EXPECT_EQ(crash::Hub::current(), crash::Hub::main());
  crash::Hub::main()->configure_scope([](crash::Scope& s) { s.set_tag("phase", "before"); });

  // The handshake makes main change its tag strictly after the worker has forked and before the
  // worker reads the tag.
  std::mutex step;
  std::condition_variable cv;
  int stage = 0;
  std::thread worker([&] {
    auto hub = crash::Hub::current();  // first use: forked now
    EXPECT_NE(hub, crash::Hub::main());
    EXPECT_EQ(hub->client(), client);
    {
      std::unique_lock lock(step);
      stage = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return stage == 2; });
    }
    // Changes made to the process-wide hub after the fork are not seen here.
    EXPECT_EQ(crash::Hub::current()->current_scope().tags().at("phase"), "before");
    crash::Hub::current()->configure_scope([](crash::Scope& s) { s.set_tag("phase", "worker"); });
  });
  {
    std::unique_lock lock(step);
    cv.wait(lock, [&] { return stage == 1; });
    crash::Hub::main()->configure_scope([](crash::Scope& s) { s.set_tag("phase", "after"); });
    stage = 2;
    cv.notify_all();
  }
  worker.join();
  // The worker's tag change stays on its own hub.
  EXPECT_EQ(crash::Hub::main()->current_scope().tags().at("phase"), "after");

  // Closing the process-wide client disables it on every hub that shares it.
  EXPECT_TRUE(crash::close(std::chrono::milliseconds(10)));
  // A new thread forks after close. Its hub shares the closed client, which reports itself
  // disabled.
  std::thread([&] { EXPECT_FALSE(crash::Hub::current()->client()->is_enabled()); }).join();
}

}  // namespace
