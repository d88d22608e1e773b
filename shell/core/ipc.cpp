/*
 * Implements the once-only answer of IpcReply over its shared state, and the two refusal texts
 * that commands send back.
 */
#include "shell/core/ipc.hpp"

#include "shell/core/format.hpp"

namespace shell {

void IpcReply::operator()(IpcAnswer answer) const {
  if (!state_) return;
  // The call is counted before the exchange, so answer_calls also sees dropped calls; the atomic
  // exchange lets exactly one caller, from any thread, get past it.
  state_->calls.fetch_add(1);
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(answer));
}

bool IpcReply::answered() const {
  return state_ && state_->done.load();
}

int IpcReply::answer_calls() const {
  return state_ ? state_->calls.load() : 0;
}

std::string not_allowed_text(std::string_view key) {
  return format("Command {} not allowed by ACL", key);
}

std::string not_found_text(std::string_view key) {
  return format("Command {} not found", key);
}

}  // namespace shell
