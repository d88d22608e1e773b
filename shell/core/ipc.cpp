#include "shell/core/ipc.hpp"

#include "shell/core/format.hpp"

namespace shell {

void IpcReply::operator()(IpcAnswer answer) const {
  if (!state_) return;
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(answer));
}

bool IpcReply::answered() const {
  return state_ && state_->done.load();
}

std::string not_allowed_text(std::string_view key) {
  return format("Command {} not allowed by ACL", key);
}

std::string not_found_text(std::string_view key) {
  return format("Command {} not found", key);
}

}  // namespace shell
