// set_crash_reporter_user against real hubs: the main thread's process-wide hub, the forked hubs
// of other threads, and clients that are missing or disabled.

#include <gtest/gtest.h>

#include <thread>

#include "app/state/app_state.hpp"
#include "crash/hub.hpp"

namespace {

using zorvane_ui::state::AuthInfo;
using zorvane_ui::state::set_crash_reporter_user;
using zorvane_ui::state::UserMeta;

// Collects every event the client hands to its transport. The mutex is needed because
// EachThreadChangesOnlyItsOwnHub captures from eight threads at once; the tests read `events` only
// after those threads are joined.
struct Recorder : crash::Transport {
  std::mutex mutex;
  std::vector<nlohmann::json> events;
  void send_event(nlohmann::json event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

class CrashUser : public testing::Test {
 protected:
  void SetUp() override { start(true); }
  // The process-wide hub outlives each test. Resetting its scope and unbinding its client keeps
  // one test's user and client from leaking into the next.
  void TearDown() override {
    crash::Hub::main()->configure_scope([](crash::Scope& s) { s = crash::Scope{}; });
    crash::Hub::main()->bind_client(nullptr);
  }
  // Rebinds the main hub to a fresh client with the given `enabled` flag and a new Recorder, so
  // events from an earlier client are never counted. `send_default_pii` is on, yet
  // EventsCarryTheUser still expects no "ip_address" in the user.
  void start(bool enabled) {
    crash::ClientOptions options;
    options.dsn = "https://0123456789abcdef0123456789abcdef@localhost/1";
    options.release = "zorvane-ui@0.1.0";
    options.send_default_pii = true;
    options.enabled = enabled;
    recorder = std::make_shared<Recorder>();
    crash::init(options, recorder);
  }
  // Always reads the process-wide hub's user, whichever thread calls it.
  static std::optional<crash::User> main_user() {
    return crash::Hub::main()->current_scope().user();
  }
  // Runs `body` on a new thread and joins it before returning, so every call gets a thread whose
  // hub is forked anew.
  template <class F>
  static void on_other_thread(F body) {
    std::thread thread(body);
    thread.join();
  }

  std::shared_ptr<Recorder> recorder;
};

// Leaves the User's fourth member unset, so no expectation ever carries it.
crash::User user(std::string id, std::string name, std::optional<std::string> email,
                 std::map<std::string, nlohmann::json> extra) {
  return crash::User{std::move(id), std::move(name), std::move(email), std::nullopt,
                     std::move(extra)};
}

// The cases pin down the mapping. An email is kept even when empty. A school goes into the extra
// map whenever present, even as "". "full_name" appears only when both names are present and is
// first + " " + last: "Ann" and "Lee" give "Ann Lee", and "" and "Fox" give " Fox". A first or
// last name alone gives no "full_name".
TEST_F(CrashUser, RecordFromAuthInfo) {
  struct Case {
    const char* name;
    AuthInfo info;
    crash::User expected;
  };
  const Case cases[] = {
      {"no meta", {"u1", "bob", std::nullopt}, user("u1", "bob", std::nullopt, {})},
      {"empty strings", {"", "", UserMeta{}}, user("", "", std::nullopt, {})},
      {"everything",
       {"u2", "ann", UserMeta{"a@x", "Oak High", "Ann", "Lee"}},
       user("u2", "ann", "a@x", {{"school", "Oak High"}, {"full_name", "Ann Lee"}})},
      {"empty email",
       {"u3", "c", UserMeta{"", std::nullopt, std::nullopt, std::nullopt}},
       user("u3", "c", "", {})},
      {"first name only",
       {"u4", "d", UserMeta{std::nullopt, std::nullopt, "Dan", std::nullopt}},
       user("u4", "d", std::nullopt, {})},
      {"last name only",
       {"u5", "e", UserMeta{std::nullopt, "", std::nullopt, "Ek"}},
       user("u5", "e", std::nullopt, {{"school", ""}})},
      {"empty first name",
       {"u6", "f", UserMeta{std::nullopt, std::nullopt, "", "Fox"}},
       user("u6", "f", std::nullopt, {{"full_name", " Fox"}})},
  };
  for (const auto& c : cases) {
    // A previous user is replaced as a whole.
    crash::Hub::main()->configure_scope([](crash::Scope& s) {
      // A user with every field set is seeded first, so each case proves the old email and extras
      // are dropped rather than merged.
      s.set_user(user("old", "old", "old@x", {{"school", "old"}}));
    });
    set_crash_reporter_user(c.info);
    EXPECT_EQ(main_user(), std::optional<crash::User>(c.expected)) << c.name;
  }
  // Passing no AuthInfo clears the user entirely.
  set_crash_reporter_user(std::nullopt);
  EXPECT_FALSE(main_user());
}

TEST_F(CrashUser, EventsCarryTheUser) {
  set_crash_reporter_user(AuthInfo{"u1", "bob", UserMeta{"b@x", "S", "Bob", "Ray"}});
  ASSERT_TRUE(crash::Hub::current()->capture_event({{"message", "boom"}}));
  ASSERT_EQ(recorder->events.size(), 1u);
  // The extra map's entries are sent flattened beside id, username and email in the event's "user"
  // object.
  EXPECT_EQ(recorder->events[0]["user"], (nlohmann::json{{"id", "u1"},
                                                         {"username", "bob"},
                                                         {"email", "b@x"},
                                                         {"school", "S"},
                                                         {"full_name", "Bob Ray"}}));
  EXPECT_FALSE(recorder->events[0]["user"].contains("ip_address"));
}

// Covers three client states, each of which must leave the seeded user untouched: no client bound,
// a client built with enabled false, and a client that has been closed.
TEST_F(CrashUser, MissingOrDisabledClientChangesNothing) {
  const auto before = user("keep", "keep", std::nullopt, {});
  auto reset = [&] {
    crash::Hub::main()->configure_scope([&](crash::Scope& s) { s.set_user(before); });
  };

  crash::Hub::main()->bind_client(nullptr);
  reset();
  set_crash_reporter_user(AuthInfo{"u", "n", std::nullopt});
  set_crash_reporter_user(std::nullopt);
  EXPECT_EQ(main_user(), before);

  // `reset` runs after `start`, so the check sees only what set_crash_reporter_user did.
  start(false);
  reset();
  set_crash_reporter_user(AuthInfo{"u", "n", std::nullopt});
  set_crash_reporter_user(std::nullopt);
  EXPECT_EQ(main_user(), before);

  // No reset here: the user seeded before is expected to survive init, close and a clear.
  start(true);
  crash::close(std::chrono::milliseconds(100));
  set_crash_reporter_user(std::nullopt);
  EXPECT_EQ(main_user(), before);

  // The same on a thread whose hub was forked from the process-wide one.
  start(false);
  // With the disabled client, the worker's forked scope still holds "keep" after the call.
  on_other_thread([&] {
    set_crash_reporter_user(AuthInfo{"u", "n", std::nullopt});
    EXPECT_EQ(crash::Hub::current()->current_scope().user(), before);
  });
}

TEST_F(CrashUser, EachThreadChangesOnlyItsOwnHub) {
  crash::Hub::main()->configure_scope(
      [](crash::Scope& s) { s.set_user(user("main", "m", std::nullopt, {})); });

  on_other_thread([] {
    auto hub = crash::Hub::current();
    // Each worker thread has a hub of its own, distinct from the process-wide one.
    EXPECT_NE(hub, crash::Hub::main());
    // Forked at first use: the process-wide client and a copy of its scope.
    EXPECT_EQ(hub->client(), crash::Hub::main()->client());
    EXPECT_EQ(hub->current_scope().user()->id, "main");
    set_crash_reporter_user(AuthInfo{"worker", "w", std::nullopt});
    EXPECT_EQ(crash::Hub::current()->current_scope().user()->id, "worker");
    // Repeated calls on one thread return the same hub, so a change stays with that thread.
    EXPECT_EQ(hub, crash::Hub::current());
    set_crash_reporter_user(std::nullopt);
    EXPECT_FALSE(crash::Hub::current()->current_scope().user());
  });
  EXPECT_EQ(main_user()->id, "main");

  // Several threads at once, each with its own user; reports carry their own thread's user.
  std::vector<std::thread> threads;
  // Each thread's last round leaves id "t<i>-199" and then captures one event whose message is i.
  // The check rebuilds the expected id from the message, so the order of events across threads
  // does not matter: message "3" must carry "t3-199".
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      for (int round = 0; round < 200; ++round) {
        std::string id = "t" + std::to_string(i) + "-" + std::to_string(round);
        set_crash_reporter_user(AuthInfo{id, "n", std::nullopt});
        // A failing ASSERT here returns only from the lambda, not from the test.
        ASSERT_EQ(crash::Hub::current()->current_scope().user()->id, id);
      }
      crash::Hub::current()->capture_event({{"message", std::to_string(i)}});
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(recorder->events.size(), 8u);
  for (const auto& event : recorder->events) {
    EXPECT_EQ(event["user"]["id"], "t" + event["message"].get<std::string>() + "-199");
  }
  EXPECT_EQ(main_user()->id, "main");

  // A thread's hub forks from the process-wide hub, never from another thread's.
  on_other_thread([] { EXPECT_EQ(crash::Hub::current()->current_scope().user()->id, "main"); });
}

// The main thread's current hub is the process-wide hub. A user set there is therefore copied into
// the hubs that threads fork later, here "m".
TEST_F(CrashUser, MainThreadUsesTheProcessWideHub) {
  EXPECT_EQ(crash::Hub::current(), crash::Hub::main());
  set_crash_reporter_user(AuthInfo{"m", "n", std::nullopt});
  on_other_thread([] { EXPECT_EQ(crash::Hub::current()->current_scope().user()->id, "m"); });
}

}  // namespace
