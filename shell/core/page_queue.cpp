/*
 * Stores each message as a "[callback,message]" text in a list; latest_ points at the list entry
 * of each waiting state event so that a newer one can remove it.
 */
#include "shell/core/page_queue.hpp"

#include "shell/core/format.hpp"

namespace shell {

void PageQueue::push(std::uint64_t callback, std::string message_json) {
  items_.push_back(format("[{},{}]", callback, message_json));
}

void PageQueue::push_latest(std::uint64_t callback, std::string_view event,
                            std::string message_json) {
  auto key = std::make_pair(callback, std::string(event));
  // Iterators held in latest_ stay valid when other list entries are erased, so the old entry can
  // be removed through its stored iterator.
  if (auto found = latest_.find(key); found != latest_.end()) {
    items_.erase(found->second);
    latest_.erase(found);
  }
  items_.push_back(format("[{},{}]", callback, message_json));
  latest_.emplace(std::move(key), std::prev(items_.end()));
}

std::string PageQueue::take_batch() {
  std::string out = "[";
  for (const auto& item : items_) {
    // A comma goes before every item but the first, so two items give "[[1,a],[2,b]]".
    if (out.size() > 1) out += ',';
    out += item;
  }
  out += ']';
  items_.clear();
  // The stored iterators point into the list just cleared, so latest_ must be emptied along with
  // it.
  latest_.clear();
  return out;
}

}  // namespace shell
