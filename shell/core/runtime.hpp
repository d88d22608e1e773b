#pragma once
// The asynchronous runtime of the commands: a worker pool that runs command tasks, and a
// blocking pool for work that may block for long (socket exchanges), whose result is handed back
// to a worker. Threads never die of a job's exception: a task or job that fails is reported as
// a fatal error of that task, and a blocking job's continuation learns why it has no result.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/core/fatal.hpp"

namespace asio {
class thread_pool;
}

namespace shell {

using TaskId = std::uint64_t;

// Why a blocking job gave no result.
struct JoinError {
  enum class Kind { Cancelled, Panicked };
  TaskId id = 0;
  Kind kind = Kind::Cancelled;
  std::optional<std::string> message;  // what the failure said, when it said anything
  // "task {} was cancelled", "task {} panicked", "task {} panicked with message {}".
  std::string to_string() const;
};

class Runtime {
 public:
  static constexpr std::string_view type_name = "shell::Runtime";

  // `workers` 0: one per processor (at least 2). A pool thread that cannot be started is a
  // fatal error (FatalError thrown here).
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 8);
  // Queued blocking jobs are cancelled (their continuations still run, with the cancellation);
  // running ones and every queued task are waited for.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker. Nobody awaits it; an exception escaping it is reported as a fatal
  // error and ends only that task.
  TaskId spawn(std::move_only_function<void()> task);

  // Runs `body` on the blocking pool, then `then` on a worker with the body's result, or with
  // the JoinError when the body threw (a fatal error of the job, reported) or never ran.
  // `then` is called exactly once.
  template <class R>
  TaskId spawn_blocking(std::move_only_function<R()> body,
                        std::move_only_function<void(std::expected<R, JoinError>)> then);

 private:
  // One blocking job: runs once, or on destruction tells its continuation it was cancelled.
  class Job {
   public:
    Job(TaskId id, std::move_only_function<void()> run,
        std::move_only_function<void(JoinError)> fail)
        : id_(id), run_(std::move(run)), fail_(std::move(fail)) {}
    Job(Job&& o) noexcept
        : id_(o.id_),
          run_(std::move(o.run_)),
          fail_(std::move(o.fail_)),
          done_(std::exchange(o.done_, true)) {}
    Job& operator=(Job&&) = delete;
    ~Job();
    void operator()();

   private:
    TaskId id_;
    std::move_only_function<void()> run_;
    std::move_only_function<void(JoinError)> fail_;
    bool done_ = false;
  };

  TaskId next_id() { return next_id_.fetch_add(1); }
  void post_worker(std::move_only_function<void()> fn);
  void post_blocking(Job job);

  std::atomic<TaskId> next_id_{1};
  std::unique_ptr<asio::thread_pool> workers_;
  std::mutex blocking_mutex_;  // guards the pointer: it goes away first at shutdown
  std::unique_ptr<asio::thread_pool> blocking_;
};

template <class R>
TaskId Runtime::spawn_blocking(std::move_only_function<R()> body,
                               std::move_only_function<void(std::expected<R, JoinError>)> then) {
  const TaskId id = next_id();
  // Both paths share the continuation; exactly one of them takes it.
  auto shared_then =
      std::make_shared<std::move_only_function<void(std::expected<R, JoinError>)>>(std::move(then));
  auto run = [this, body = std::move(body), shared_then]() mutable {
    R result = body();
    post_worker(
        [shared_then, result = std::move(result)]() mutable { (*shared_then)(std::move(result)); });
  };
  auto fail = [this, shared_then](JoinError error) {
    post_worker([shared_then, error = std::move(error)]() mutable {
      (*shared_then)(std::unexpected(std::move(error)));
    });
  };
  post_blocking(Job(id, std::move(run), std::move(fail)));
  return id;
}

}  // namespace shell
