/*
 * Hands out listener ids from one counter shared by every event of the table, and stores them in
 * nested ordered maps.
 */
#include "shell/core/listeners.hpp"

namespace shell {

std::uint64_t ListenerTable::listen(std::string_view event, std::uint64_t handler) {
  auto id = next_id_++;
  auto it = by_event_.find(event);
  if (it == by_event_.end())
    it = by_event_.emplace(std::string(event), decltype(it->second){}).first;
  it->second.emplace(id, handler);
  return id;
}

bool ListenerTable::unlisten(std::string_view event, std::uint64_t id) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return false;
  bool removed = it->second.erase(id) > 0;
  if (it->second.empty()) by_event_.erase(it);
  return removed;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ListenerTable::listeners(
    std::string_view event) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return out;
  // Inner maps iterate in ascending id order, and ids only grow, which gives the order of
  // addition.
  out.assign(it->second.begin(), it->second.end());
  return out;
}

}  // namespace shell
