#pragma once
// A response body: filled by its transfer, read by the page one chunk at a time.

#include <atomic>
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
  explicit BodyStream(std::shared_ptr<std::atomic<bool>> cancel) : cancel_(std::move(cancel)) {}

  // Called once the reader has seen the end or the failure.
  void on_close(std::function<void()> fn) { on_close_ = std::move(fn); }

  bool cancelled() const { return cancel_->load(); }

  void push(std::string_view data);
  void finish() { end(std::nullopt); }
  void fail(std::string error) { end(std::move(error)); }

  // Answers the next chunk (base64), null at the end, or the failure; waits for the transfer
  // when nothing is there yet.
  void read(IpcReply reply);

  // Stops the transfer; a waiting reader learns it was cancelled.
  void cancel();

 private:
  enum class State { Open, Done, Failed };

  void end(std::optional<std::string> error);
  void close();
  std::string take_locked();

  std::shared_ptr<std::atomic<bool>> cancel_;
  std::mutex mutex_;
  std::deque<std::string> chunks_;
  State state_ = State::Open;
  std::string error_;
  std::optional<IpcReply> pending_;
  std::function<void()> on_close_;
};

}  // namespace shell::plugins::http
