#pragma once
// The plug-in's resource ids: requests waiting to be sent or in flight, and response bodies
// being read. A request's id goes once its body has one of its own or once it is over. Both
// tables are bounded: the oldest request not yet sent, and the body least recently read, go
// when a new one would exceed the bound (a body that goes has its transfer stopped).

#include <cstddef>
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
  ResourceTable(std::size_t max_waiting_requests, std::size_t max_bodies)
      : max_waiting_(max_waiting_requests), max_bodies_(max_bodies) {}

  std::uint64_t add_request(std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Transfer> find_request(std::uint64_t rid);
  std::shared_ptr<Transfer> take_request(std::uint64_t rid);
  void drop_request(std::uint64_t rid);

  // Replaces the request's id by a new one for its body; the body's id goes when it closes.
  std::uint64_t add_body(std::uint64_t request_rid, std::shared_ptr<BodyStream> body);
  std::shared_ptr<BodyStream> find_body(std::uint64_t rid);
  std::shared_ptr<BodyStream> take_body(std::uint64_t rid);

  // Stops every transfer and cancels every body still open.
  void stop_all();

 private:
  struct BodyEntry {
    std::shared_ptr<BodyStream> body;
    std::uint64_t last_use = 0;
  };

  std::mutex mutex_;
  const std::size_t max_waiting_;
  const std::size_t max_bodies_;
  std::uint64_t next_rid_ = 1;
  std::uint64_t use_clock_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> requests_;
  std::map<std::uint64_t, BodyEntry> bodies_;
};

}  // namespace shell::plugins::http
