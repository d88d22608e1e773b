#pragma once
// Test fixtures shared by the bridge suites: a recording event sink that also notes the
// crash-report user of the emitting thread, and a tap on standard error.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crash/hub.hpp"
#include "shell/core/app_handle.hpp"

namespace bridge_test {

using namespace std::chrono_literals;

struct Recorded {
  std::string event;
  std::string payload;
  std::optional<crash::User> user;  // the emitting thread's crash-report user at emit time
};

class RecordingSink : public shell::EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    auto user = crash::Hub::current()->current_scope().user();
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json), std::move(user)});
    changed_.notify_all();
  }

  // The next event of that name after the last one taken (earlier others are passed over).
  std::optional<Recorded> next(std::string_view event, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    std::optional<Recorded> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = taken_; i < events_.size(); ++i) {
        if (events_[i].event == event) {
          found = events_[i];
          taken_ = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Recorded> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Recorded> events_;
  std::size_t taken_ = 0;
};

// Redirects file descriptor 2 into a pipe for the life of the tap, passing everything on to the
// original standard error as well.
class StderrTap {
 public:
  StderrTap() {
    std::fflush(stderr);
    if (pipe(pipe_) != 0) return;
    saved_ = dup(2);
    dup2(pipe_[1], 2);
    close(pipe_[1]);
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(pipe_[0], buffer, sizeof buffer)) > 0) {
        (void)!write(saved_, buffer, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    });
  }
  ~StderrTap() {
    std::fflush(stderr);
    dup2(saved_, 2);  // closes the pipe's last write end: the reader sees its end
    if (reader_.joinable()) reader_.join();
    close(pipe_[0]);
    close(saved_);
  }

  bool wait_line(const std::string& line, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return has_line_locked(line); });
  }
  bool has_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    return has_line_locked(line);
  }
  // The first line that begins with `prefix`, if any.
  std::optional<std::string> line_starting(const std::string& prefix,
                                           std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      std::size_t begin = 0;
      for (auto end = text_.find('\n'); end != std::string::npos; end = text_.find('\n', begin)) {
        if (text_.compare(begin, prefix.size(), prefix) == 0) {
          found = text_.substr(begin, end - begin);
          return true;
        }
        begin = end + 1;
      }
      return false;
    });
    return found;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  bool has_line_locked(const std::string& line) const {
    return text_.rfind(line + '\n', 0) == 0 || text_.find('\n' + line + '\n') != std::string::npos;
  }

  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

}  // namespace bridge_test
