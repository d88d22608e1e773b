// A failing zmq_close is a fatal error of the thread that closes: this program puts its own
// zmq_close in front of libzmq's, which closes the socket and then reports a failure when asked.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "app/zmq_bridge/zmq_socket.hpp"
#include "shell/core/fatal.hpp"
#include "support.hpp"

namespace {
std::atomic<bool> fail_close{false};
}  // namespace

extern "C" int zmq_close(void* socket) {
  using Close = int (*)(void*);
  static const auto real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "zmq_close"));
  const int result = real(socket);
  if (fail_close.load()) {
    errno = ENOTSOCK;
    return -1;
  }
  return result;
}

namespace {

namespace zmq = zorvane_ui::zmq_bridge::zmq;
using namespace std::chrono_literals;

const char* const kLine = "zmq_close: Socket operation on non-socket";

struct Case {
  const char* name;
  bool explicit_reset;  // reset() in the thread body, or the destructor as it unwinds
};

TEST(ZmqClose, FailureEndsOnlyTheClosingThread) {
  const Case cases[] = {{"reset", true}, {"destructor", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_test::StderrTap tap;
    auto context = zmq::Context::create();
    ASSERT_TRUE(context);
    bool went_on = false;
    std::thread([&] {
      shell::run_thread_body([&] {
        auto socket = zmq::Socket::create(*context, ZMQ_PAIR);
        ASSERT_TRUE(socket);
        fail_close = true;
        if (c.explicit_reset) {
          socket->reset();
          went_on = true;  // not reached: the fatal error ends the body
        }
      });
    }).join();
    fail_close = false;
    EXPECT_FALSE(went_on);
    EXPECT_TRUE(tap.wait_line(kLine, 2s));
  }
}

TEST(ZmqCloseDeathTest, FailureOnTheMainThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto context = zmq::Context::create();
        std::optional<zmq::Socket> socket(zmq::Socket::create(*context, ZMQ_PAIR).value());
        fail_close = true;
        socket.reset();
      },
      ::testing::ExitedWithCode(101), kLine);
}

}  // namespace
