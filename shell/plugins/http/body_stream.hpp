#pragma once
// A response body: filled by its transfer, read by the page one chunk at a time. At most
// `limit` bytes wait for the page: beyond that the transfer is told to pause, and it is resumed
// once the page has read enough.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/ipc.hpp"

namespace shell::plugins::http {

inline constexpr std::string_view kCancelled = "Request cancelled";

class BodyStream {
 public:
  // `resume`: called (on the reading thread) when a paused transfer may go on. `stop`: called
  // when the page drops the body, to end its transfer.
  BodyStream(std::shared_ptr<std::atomic<bool>> cancel, std::size_t limit,
             std::function<void()> resume = nullptr, std::function<void()> stop = nullptr)
      : cancel_(std::move(cancel)),
        limit_(limit),
        resume_(std::move(resume)),
        stop_(std::move(stop)) {}

  // Called once the reader has seen the end or the failure.
  void on_close(std::function<void()> fn) { on_close_ = std::move(fn); }

  bool cancelled() const { return cancel_->load(); }

  // Takes the bytes, unless `limit` bytes or more already wait for the page: then nothing is
  // taken, the answer is false and the transfer must pause (and offer the bytes again once
  // resumed).
  bool push(std::string_view data);
  void finish() { end(std::nullopt); }
  void fail(std::string error) { end(std::move(error)); }

  // Answers the next chunk (base64), null at the end, or the failure; waits for the transfer
  // when nothing is there yet.
  void read(IpcReply reply);

  // Stops the transfer; a waiting reader learns it was cancelled.
  void cancel();

  std::size_t buffered() const {
    std::lock_guard lock(mutex_);
    return buffered_;
  }

 private:
  enum class State { Open, Done, Failed };

  void end(std::optional<std::string> error);
  void close();
  // The next chunk; `resume` is set when a paused transfer may go on.
  std::string take_locked(bool& resume);

  std::shared_ptr<std::atomic<bool>> cancel_;
  const std::size_t limit_;
  std::function<void()> resume_;
  std::function<void()> stop_;
  mutable std::mutex mutex_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool paused_ = false;
  State state_ = State::Open;
  std::string error_;
  std::optional<IpcReply> pending_;
  std::function<void()> on_close_;
};

}  // namespace shell::plugins::http
