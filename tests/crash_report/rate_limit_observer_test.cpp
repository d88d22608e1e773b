// The transport's rate-limit observer belongs to someone who may go away (the main process's link
// to its reporter): once it is let go, no call of it may still be running or start later. Run
// under AddressSanitizer, a call that outlives its owner writes into freed memory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "capture_server.hpp"
#include "crash/http_transport.hpp"

namespace {

using namespace std::chrono_literals;

TEST(CrashTransportObserver, LettingGoWaitsForTheCallOfAnAnswer429InProgress) {
  crash_test::CaptureServer server;
  server.answer_with(429, {{"Retry-After", "60"}});
  auto dsn = crash::parse_dsn(server.dsn());
  ASSERT_TRUE(dsn);
  crash::HttpTransport transport(
      crash::settings_from_env(*dsn, [](const char*) { return std::optional<std::string>(); }));

  struct Owner {
    std::atomic<bool> called{false};
    std::vector<std::size_t> heard;
  };
  auto owner = std::make_unique<Owner>();
  Owner* o = owner.get();
  transport.watch_rate_limits([o](const crash::RateLimitHolds& holds) {
    o->called = true;
    std::this_thread::sleep_for(300ms);  // the owner lets go meanwhile
    o->heard.push_back(holds.size());
  });
  transport.send_event({{"message", {{"formatted", "first"}}}});
  for (int i = 0; i < 500 && !o->called; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(o->called);

  transport.watch_rate_limits(nullptr);
  EXPECT_EQ(owner->heard, std::vector<std::size_t>{1});  // the call in progress has ended
  owner.reset();
  EXPECT_TRUE(transport.flush(5s));
}

}  // namespace
