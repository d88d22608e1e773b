// A failing zmq_close is a fatal error of the thread that closes: this program puts its own
// zmq_close in front of libzmq's, which closes the socket and then reports a failure when asked.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/zmq_bridge/zmq_socket.hpp"
#include "shell/core/fatal.hpp"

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
const char* const kLine = "zmq_close: Socket operation on non-socket";

// A failing close on another thread ends that thread, never the process. reset() ends the thread
// body right there; the destructor cannot throw, so a socket released while the body unwinds
// from another fatal error reports its own and lets the unwinding release the rest. Each case
// runs in a child process, which must go on after the thread and tell what the thread did.
TEST(ZmqCloseDeathTest, FailureOnAnotherThreadEndsOnlyThatThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool explicit_reset;  // reset() in the body, or the destructor as the body unwinds
    const char* report;   // what the child prints after joining the thread
  };
  const Case cases[] = {
      {"reset", true, "zmq_close: Socket operation on non-socket\nwent on: no, released: yes\n"},
      {"destructor", false,
       // The socket's report comes as the body unwinds, before the thread reports its error.
       "zmq_close: Socket operation on non-socket\nother fatal error\n"
       "went on: no, released: yes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          auto context = zmq::Context::create();
          bool went_on = false;   // the body went past the failure
          bool released = false;  // what the body held besides the socket was released
          std::thread([&] {
            shell::run_thread_body([&] {
              struct Held {
                bool& released;
                ~Held() { released = true; }
              } held{released};
              auto socket = zmq::Socket::create(*context, ZMQ_PAIR);
              fail_close = true;
              if (c.explicit_reset) {
                socket->reset();
              } else {
                throw shell::FatalError("other fatal error");
              }
              went_on = true;
            });
          }).join();
          fail_close = false;
          std::fprintf(stderr, "went on: %s, released: %s\n", went_on ? "yes" : "no",
                       released ? "yes" : "no");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), c.report);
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
