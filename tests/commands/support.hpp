#pragma once
// Running one command the way the shell does, and waiting for its one answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/commands.hpp"

namespace commands_test {

using namespace std::chrono_literals;

// Collects the answers of one call; more than one is a failure of the command.
class Answers {
 public:
  shell::IpcReply reply() {
    reply_ = shell::IpcReply([this](shell::IpcAnswer answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
      if (on_answer_) on_answer_();
      changed_.notify_all();
    });
    return reply_;
  }
  // Called on the answering thread, before the answer is recorded as seen.
  void on_answer(std::function<void()> hook) { on_answer_ = std::move(hook); }

  std::optional<shell::IpcAnswer> wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  // Every answer the command gave, also those IpcReply's first-wins guard dropped.
  int answer_calls() const { return reply_.answer_calls(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<shell::IpcAnswer> answers_;
  std::function<void()> on_answer_;
  shell::IpcReply reply_;
};

// "ok:<json>" or "err:<text>" for compact expectations.
inline std::string text_of(const shell::IpcAnswer& answer) {
  if (answer.ok) return "ok:" + answer.json;
  return "err:" + nlohmann::json::parse(answer.json).get<std::string>();
}

// Invokes and waits; "unhandled" when the dispatcher did not take the name.
inline std::string call(const zorvane_ui::commands::Context& context, const std::string& name,
                        nlohmann::json args = nlohmann::json::object()) {
  Answers answers;
  if (!zorvane_ui::commands::invoke_handler(context, name, std::move(args), answers.reply())) {
    return "unhandled";
  }
  auto answer = answers.wait();
  if (!answer) return "no answer";
  return text_of(*answer);
}

}  // namespace commands_test
