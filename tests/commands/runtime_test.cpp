// The command runtime: tasks on workers, blocking jobs handed back, failures as join errors.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "shell/core/guarded.hpp"
#include "shell/core/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using Joined = std::expected<int, shell::JoinError>;

// The body records its own thread id before returning, so the check below compares it with the
// thread that ran the continuation. The test thread blocks on the future and cannot run either
// callable.
TEST(Runtime, BlockingResultComesBackOnAWorker) {
  shell::Runtime rt(2, 2);
  std::promise<std::pair<Joined, std::thread::id>> done;
  std::thread::id body_thread;
  rt.spawn_blocking<int>(
      [&] {
        body_thread = std::this_thread::get_id();
        return 42;
      },
      [&](Joined r) {
        done.set_value({r, std::this_thread::get_id()});
      });
  // get() blocks until the continuation has called set_value. The pair carries both the joined
  // result and the id of the thread the continuation ran on.
  auto [result, then_thread] = done.get_future().get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_NE(then_thread, body_thread);
  EXPECT_NE(then_thread, std::this_thread::get_id());
}

// Each kind of thrown value maps to its own join-error text. A FatalError or std::runtime_error
// adds "with message" and its what() text. A thrown int gives only "task {} panicked".
TEST(Runtime, FailuresBecomeJoinErrorTexts) {
  shell::Runtime rt(2, 1);
  struct Case {
    std::function<int()> body;
    std::string text;  // "{}" for the id
  };
  const Case cases[] = {
      {[]() -> int { throw shell::FatalError("poisoned lock: another task failed inside"); },
       "task {} panicked with message poisoned lock: another task failed inside"},
      {[]() -> int { throw std::runtime_error("boom"); }, "task {} panicked with message boom"},
      {[]() -> int { throw 7; }, "task {} panicked"},
  };
  for (const auto& c : cases) {
    std::promise<Joined> done;
    // done is a new promise on every pass, and get() blocks until it is set, so the by-reference
    // capture cannot outlive it. The id returned by spawn_blocking must be the one the JoinError
    // reports.
    auto id = rt.spawn_blocking<int>(c.body, [&](Joined r) { done.set_value(r); });
    auto r = done.get_future().get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().id, id);
    std::string expected = c.text;
    // find locates the single "{}" and 2 is its length. For id 3, "task {} panicked with message
    // boom" becomes "task 3 panicked with message boom".
    expected.replace(expected.find("{}"), 2, std::to_string(id));
    EXPECT_EQ(r.error().to_string(), expected);
  }
  // The pool survived its jobs' failures.
  std::promise<Joined> done;
  // After three failed jobs, a fresh job must still run and answer with its value.
  rt.spawn_blocking<int>([] { return 1; }, [&](Joined r) { done.set_value(r); });
  // value_or(0) turns an error result into 0, so a join error fails the comparison instead of
  // throwing.
  EXPECT_EQ(done.get_future().get().value_or(0), 1);
}

// With one job held on the release latch and a second queued behind it, the runtime is destroyed
// at the end of the block. The running job must still deliver 1, and the queued job must be
// answered with a cancellation error instead of being dropped.
TEST(Runtime, QueuedJobsAreCancelledAtShutdownAndStillAnswered) {
  std::latch started(1), release(1);
  std::promise<Joined> first, second;
  shell::TaskId second_id = 0;
  std::thread releaser;
  {
    shell::Runtime rt(2, 1);
    rt.spawn_blocking<int>(
        [&] {
          started.count_down();
          release.wait();
          return 1;
        },
        [&](Joined r) { first.set_value(r); });
    second_id = rt.spawn_blocking<int>([] { return 2; }, [&](Joined r) { second.set_value(r); });
    // Waiting here makes sure the first job is already running before the block closes, so the
    // second job can only be waiting in the queue.
    started.wait();
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release.count_down();
    });
  }  // shutdown: the running job finishes, the queued one is cancelled
  // The releaser is joined only after the runtime's destructor has returned. That destructor could
  // finish only after this thread counted the latch down.
  releaser.join();
  EXPECT_EQ(first.get_future().get().value_or(0), 1);
  auto r = second.get_future().get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "task " + std::to_string(second_id) + " was cancelled");
}

// A task that throws FatalError must not stop the runtime's only task worker. The next task still
// runs and sets 5.
TEST(Runtime, TaskFailureEndsOnlyThatTask) {
  shell::Runtime rt(1, 1);
  rt.spawn([] { throw shell::FatalError("task failed"); });
  std::promise<int> done;
  auto a = rt.spawn([&] { done.set_value(5); });
  EXPECT_EQ(done.get_future().get(), 5);
  // The id returned for a task is above zero.
  EXPECT_GT(a, 0u);
}

}  // namespace
