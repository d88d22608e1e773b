/*
 * Keeps two maps under one mutex: transfers by request id and open response bodies by body id.
 * Both take ids from the one counter `next_rid_`, so a request and a body never share an id. Each
 * kind is bounded when added: a new request evicts the oldest unsent one, and a new body evicts
 * the least recently read one. Anything evicted or stopped is cancelled only after the lock is
 * released, because a body's close callback locks the same non-recursive mutex to erase itself.
 */
#include "shell/plugins/http/resource_table.hpp"

#include <utility>
#include <vector>

namespace shell::plugins::http {

// Only requests whose `sent` flag is still false count toward the bound. With max_waiting_ 2,
// request 3 sent and 5 and 7 waiting, adding a new one evicts 5 before the new id is issued. When
// nothing is waiting, `oldest` stays at end and nothing is evicted.
std::uint64_t ResourceTable::add_request(std::shared_ptr<Transfer> transfer) {
  std::shared_ptr<Transfer> dropped;
  std::uint64_t rid;
  {
    std::lock_guard lock(mutex_);
    std::size_t waiting = 0;
    auto oldest = requests_.end();
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
      if (it->second->sent.load()) continue;
      ++waiting;
      if (oldest == requests_.end()) oldest = it;  // ids grow: the first is the oldest
    }
    if (waiting >= max_waiting_ && oldest != requests_.end()) {
      dropped = std::move(oldest->second);
      requests_.erase(oldest);
    }
    rid = next_rid_++;
    requests_.emplace(rid, std::move(transfer));
  }
  // `dropped` holds the evicted transfer alive until here, so its cancel flag can be set after the
  // lock is gone.
  if (dropped) dropped->cancel->store(true);
  return rid;
}

std::shared_ptr<Transfer> ResourceTable::find_request(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(rid);
  return it == requests_.end() ? nullptr : it->second;
}

// The entry leaves the map, so a second take of the same id answers null.
std::shared_ptr<Transfer> ResourceTable::take_request(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(rid);
  if (it == requests_.end()) return nullptr;
  auto found = std::move(it->second);
  requests_.erase(it);
  return found;
}

void ResourceTable::drop_request(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  requests_.erase(rid);
}

// The least recently used body is found by a linear scan of last_use: with values 4, 9 and 6, the
// entry at 4 goes.
std::uint64_t ResourceTable::add_body(std::uint64_t request_rid, std::shared_ptr<BodyStream> body) {
  std::shared_ptr<BodyStream> evicted;
  std::uint64_t body_rid;
  {
    std::lock_guard lock(mutex_);
    if (bodies_.size() >= max_bodies_ && !bodies_.empty()) {
      auto lru = bodies_.begin();
      for (auto it = bodies_.begin(); it != bodies_.end(); ++it)
        if (it->second.last_use < lru->second.last_use) lru = it;
      evicted = std::move(lru->second.body);
      bodies_.erase(lru);
    }
    body_rid = next_rid_++;
    // The request's id is retired in the same locked step that issues the body's id, so no lookup
    // sees both.
    requests_.erase(request_rid);
    // The callback holds only a weak reference. If the table is gone, or was never owned by a
    // shared_ptr so that weak_from_this is empty, it does nothing. Erasing an id already taken or
    // evicted is a no-op.
    body->on_close([weak = weak_from_this(), body_rid] {
      if (auto table = weak.lock()) {
        std::lock_guard table_lock(table->mutex_);
        table->bodies_.erase(body_rid);
      }
    });
    // A new body takes the next use_clock_ value, so it counts as the most recently used.
    bodies_.emplace(body_rid, BodyEntry{std::move(body), ++use_clock_});
  }
  if (evicted) evicted->cancel();  // outside the lock: a closed body leaves the table
  return body_rid;
}

std::shared_ptr<BodyStream> ResourceTable::find_body(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = bodies_.find(rid);
  if (it == bodies_.end()) return nullptr;
  // Every lookup counts as a use, which moves the body away from eviction.
  it->second.last_use = ++use_clock_;
  return it->second.body;
}

std::shared_ptr<BodyStream> ResourceTable::take_body(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = bodies_.find(rid);
  if (it == bodies_.end()) return nullptr;
  auto found = std::move(it->second.body);
  bodies_.erase(it);
  return found;
}

// Pointers are copied under the lock and acted on after it. Transfers are only flagged and stay in
// requests_; bodies leave bodies_ through their close callbacks.
void ResourceTable::stop_all() {
  std::vector<std::shared_ptr<Transfer>> transfers;
  std::vector<std::shared_ptr<BodyStream>> bodies;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : requests_) transfers.push_back(entry.second);
    for (auto& entry : bodies_) bodies.push_back(entry.second.body);
  }
  for (auto& t : transfers) t->cancel->store(true);
  for (auto& body : bodies) body->cancel();  // outside the lock: a closed body leaves the table
}

}  // namespace shell::plugins::http
