#include "shell/plugins/http/resource_table.hpp"

#include <utility>
#include <vector>

namespace shell::plugins::http {

std::uint64_t ResourceTable::add_request(std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mutex_);
  const std::uint64_t rid = next_rid_++;
  requests_.emplace(rid, std::move(transfer));
  return rid;
}

void ResourceTable::drop_request(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  requests_.erase(rid);
}

std::uint64_t ResourceTable::add_body(std::uint64_t request_rid, std::shared_ptr<BodyStream> body) {
  std::lock_guard lock(mutex_);
  const std::uint64_t body_rid = next_rid_++;
  requests_.erase(request_rid);
  body->on_close([weak = weak_from_this(), body_rid] {
    if (auto table = weak.lock()) {
      std::lock_guard table_lock(table->mutex_);
      table->bodies_.erase(body_rid);
    }
  });
  bodies_.emplace(body_rid, std::move(body));
  return body_rid;
}

void ResourceTable::stop_all() {
  std::vector<std::shared_ptr<BodyStream>> bodies;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : requests_) entry.second->cancel->store(true);
    for (auto& entry : bodies_) bodies.push_back(entry.second);
  }
  for (auto& body : bodies) body->cancel();  // outside the lock: a closed body leaves the table
}

}  // namespace shell::plugins::http
