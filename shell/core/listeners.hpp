#pragma once
// The page's event listeners of one web view: event name → listener id → the page-side
// callback id that receives the event. Only the main loop touches a table.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class ListenerTable {
 public:
  // Registers the page callback `handler` for `event`; answers the new listener id (from 1, never
  // reused within a table).
  std::uint64_t listen(std::string_view event, std::uint64_t handler);
  // Drops one listener; false when the event has no listener with that id.
  bool unlisten(std::string_view event, std::uint64_t id);
  // (listener id, handler) of every listener of `event`, in the order they were added.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> listeners(std::string_view event) const;
  bool empty() const { return by_event_.empty(); }

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>, std::less<>> by_event_;
};

}  // namespace shell
