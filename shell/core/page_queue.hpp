#pragma once
// What waits to reach one page (a web view's current document): the messages for its callback
// ids, in the order they were queued, and whether a delivery script is still running there.
// State events are "latest wins": while one waits, a newer one of the same name for the same
// listener replaces it (the newer joins the end, so what survives keeps its order). Every other
// message (channel messages, events the page emits) is kept.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace shell {

class PageQueue {
 public:
  explicit PageQueue(std::uint64_t serial) : serial_(serial) {}

  void push(std::uint64_t callback, std::string message_json);
  void push_latest(std::uint64_t callback, std::string_view event, std::string message_json);

  bool empty() const { return items_.empty(); }
  // Everything waiting as one JSON array text of [callback id, message] pairs; empties the queue.
  std::string take_batch();

  // Delivery scripts evaluated and not yet finished. New messages wait while there is one.
  unsigned in_flight = 0;
  // Tells this document's queue from a later one of the same web view.
  std::uint64_t serial() const { return serial_; }

 private:
  std::uint64_t serial_;
  std::list<std::string> items_;  // "[callback,message]"
  // The waiting state event of each listener and name.
  std::map<std::pair<std::uint64_t, std::string>, std::list<std::string>::iterator> latest_;
};

}  // namespace shell
