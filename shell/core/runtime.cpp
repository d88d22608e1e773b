/*
 * Builds the two asio pools, wraps worker tasks and blocking jobs so that an exception ends only
 * that task, and shuts down in an order that lets cancelled blocking jobs still reach their
 * continuations on the workers. Each blocking job is a Job whose run or destruction, whichever
 * comes first, hands exactly one outcome to its continuation.
 */
#include "shell/core/runtime.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <system_error>
#include <thread>

#include "shell/core/format.hpp"

namespace shell {

std::string JoinError::to_string() const {
  if (kind == Kind::Cancelled) return format("task {} was cancelled", id);
  if (message) return format("task {} panicked with message {}", id, *message);
  return format("task {} panicked", id);
}

namespace {
std::unique_ptr<asio::thread_pool> make_pool(std::size_t threads) {
  try {
    return std::make_unique<asio::thread_pool>(threads);
  } catch (const std::system_error& e) {
    throw FatalError(format("failed to start a runtime thread: {}", e.what()));
  }
}

// The failure of a job as a JoinError; reports it like any fatal error of a thread.
JoinError panicked(TaskId id) {
  try {
    // Rethrows the exception currently being handled, so this must only be called from inside a
    // catch block.
    throw;
  } catch (const std::exception& e) {
    report_fatal_error(e.what());
    return {id, JoinError::Kind::Panicked, std::string(e.what())};
  } catch (...) {
    report_fatal_error("unknown error");
    return {id, JoinError::Kind::Panicked, std::nullopt};
  }
}
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) {
  // hardware_concurrency may answer 0, which the max turns into 2; the blocking pool below gets at
  // least one thread.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_ = make_pool(workers);
  blocking_ = make_pool(std::max<std::size_t>(1, blocking_threads));
}

Runtime::~Runtime() {
  // Queued jobs are dropped here and post their cancellation to the still-running workers.
  std::unique_ptr<asio::thread_pool> blocking;
  {
    std::lock_guard lock(blocking_mutex_);
    blocking = std::move(blocking_);
  }
  // stop drops the queued jobs and join waits for the running ones. reset then destroys the
  // dropped jobs, whose destructors post cancellations to the workers, which is why the workers
  // are joined last.
  blocking->stop();
  blocking->join();
  blocking.reset();
  workers_->join();
}

void Runtime::post_worker(std::move_only_function<void()> fn) {
  asio::post(*workers_, [fn = std::move(fn)]() mutable { run_thread_body(std::ref(fn)); });
}

void Runtime::post_blocking(Job job) {
  std::lock_guard lock(blocking_mutex_);
  // After shutdown began the job is dropped here, which cancels it.
  if (blocking_) asio::post(*blocking_, std::move(job));
}

TaskId Runtime::spawn(std::move_only_function<void()> task) {
  const TaskId id = next_id();
  post_worker(std::move(task));
  return id;
}

Runtime::Job::~Job() {
  // A moved-from Job has done_ set, so only the last holder reports the cancellation.
  if (done_) return;
  done_ = true;
  try {
    fail_(JoinError{id_, JoinError::Kind::Cancelled, std::nullopt});
  } catch (...) {
    report_fatal_error("a cancelled job could not be reported");
  }
}

void Runtime::Job::operator()() {
  if (done_) return;
  // done_ is set before running, so the destructor that follows does not also report a
  // cancellation.
  done_ = true;
  try {
    run_();
  } catch (...) {
    JoinError error = panicked(id_);
    try {
      fail_(std::move(error));
    } catch (...) {
      report_fatal_error("a failed job could not be reported");
    }
  }
}

}  // namespace shell
