#pragma once
// The plug-in's resource ids: requests waiting to be sent or in flight, and response bodies
// being read. A request's id goes once its body has one of its own or once it is over.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/plugins/http/body_stream.hpp"
#include "shell/plugins/http/transfer.hpp"

namespace shell::plugins::http {

class ResourceTable : public std::enable_shared_from_this<ResourceTable> {
 public:
  std::uint64_t add_request(std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Transfer> find_request(std::uint64_t rid) { return find_in(requests_, rid); }
  std::shared_ptr<Transfer> take_request(std::uint64_t rid) { return take_from(requests_, rid); }
  void drop_request(std::uint64_t rid);

  // Replaces the request's id by a new one for its body; the body's id goes when it closes.
  std::uint64_t add_body(std::uint64_t request_rid, std::shared_ptr<BodyStream> body);
  std::shared_ptr<BodyStream> find_body(std::uint64_t rid) { return find_in(bodies_, rid); }
  std::shared_ptr<BodyStream> take_body(std::uint64_t rid) { return take_from(bodies_, rid); }

  // Stops every transfer and cancels every body still open.
  void stop_all();

 private:
  template <class T>
  std::shared_ptr<T> find_in(std::map<std::uint64_t, std::shared_ptr<T>>& map, std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = map.find(rid);
    return it == map.end() ? nullptr : it->second;
  }

  template <class T>
  std::shared_ptr<T> take_from(std::map<std::uint64_t, std::shared_ptr<T>>& map,
                               std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = map.find(rid);
    if (it == map.end()) return nullptr;
    auto found = std::move(it->second);
    map.erase(it);
    return found;
  }

  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> requests_;
  std::map<std::uint64_t, std::shared_ptr<BodyStream>> bodies_;
};

}  // namespace shell::plugins::http
