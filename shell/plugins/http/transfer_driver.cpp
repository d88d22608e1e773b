/*
 * One thread runs loop, which takes turns at posted ops, curl_multi_perform, the completions that
 * are due, and a bounded curl_multi_poll. Other threads touch only ops_ and stopping_ under
 * mutex_, and wake the poll with curl_multi_wakeup. active_ and the multi handle are used only
 * from the loop's thread. Stopping ends the loop after a last round of ops, aborts each remaining
 * handle through remove, and then runs ops once more.
 */
#include "shell/plugins/http/transfer_driver.hpp"

#include <system_error>
#include <utility>

#include "shell/core/fatal.hpp"

namespace shell::plugins::http {

namespace {
// The longest sleep of the loop; libcurl's own timers usually wake it sooner.
constexpr long kMaxWaitMs = 1000;
}  // namespace

TransferDriver::TransferDriver() : multi_(curl_multi_init()) {
  if (!multi_) throw FatalError("failed to create the HTTP client");
  try {
    // A constructor that throws runs no destructor, so a failed spawn cleans up the multi handle
    // itself.
    thread_ = std::thread([this] { run_thread_body([this] { loop(); }); });
  } catch (const std::system_error&) {
    curl_multi_cleanup(multi_);
    throw FatalError("failed to spawn thread");
  }
}

TransferDriver::~TransferDriver() {
  stop();
  curl_multi_cleanup(multi_);
}

void TransferDriver::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The wakeup makes a pending poll return, so the loop sees stopping_ without waiting out its
  // timeout.
  curl_multi_wakeup(multi_);
  // A second call finds the thread already joined or detached, and returns.
  if (!thread_.joinable()) return;
  // Joining its own thread would throw, so a stop from the loop's thread detaches instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the loop ends on its own once this call returns
  } else {
    thread_.join();
  }
}

bool TransferDriver::post(std::move_only_function<void()> op) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    ops_.push_back(std::move(op));
  }
  curl_multi_wakeup(multi_);
  return true;
}

// If curl_multi_add_handle fails, nothing is recorded and Done is never called.
bool TransferDriver::add(CURL* easy, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
  }
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
  active_.emplace(easy, std::move(done));
  return true;
}

// An unknown handle is ignored, so removing twice, or after completion, does nothing. The entry is
// erased before Done runs, so a Done that adds or removes handles never sees it.
void TransferDriver::remove(CURL* easy) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  Done done = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  done(CURLE_ABORTED_BY_CALLBACK);
}

void TransferDriver::run_ops() {
  std::vector<std::move_only_function<void()>> ops;
  {
    std::lock_guard lock(mutex_);
    // The ops run without the lock, so an op may post more; those wait for the next round. An op
    // that throws is reported and the rest still run.
    ops.swap(ops_);
  }
  for (auto& op : ops) {
    try {
      op();
    } catch (const std::exception& e) {
      report_fatal_error(e.what());
    }
  }
}

void TransferDriver::loop() {
  for (;;) {
    run_ops();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    int running = 0;
    // All transfers progress here, and every header and write callback runs inside this call.
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      auto it = active_.find(easy);
      // Handles already removed through remove are skipped.
      if (it == active_.end()) continue;
      Done done = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      try {
        done(rc);
      } catch (const std::exception& e) {
        report_fatal_error(e.what());
      }
    }
    long wait_ms = -1;
    curl_multi_timeout(multi_, &wait_ms);
    // -1 means libcurl has no timer pending. Any wait is capped at kMaxWaitMs: 5000 becomes 1000,
    // and 0 polls without sleeping.
    if (wait_ms < 0 || wait_ms > kMaxWaitMs) wait_ms = kMaxWaitMs;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  // Stopping: ops posted before the stop have run; every transfer still running ends here.
  while (!active_.empty()) {
    try {
      remove(active_.begin()->first);
    } catch (const std::exception& e) {
      report_fatal_error(e.what());
    }
  }
  // Runs ops posted before stopping_ was set but after the last round.
  run_ops();
}

}  // namespace shell::plugins::http
