#pragma once
// The handle of the running application: copied to every thread that finds managed state or
// emits events. Managed state is found by its type; each managed type names itself through a
// static `type_name` (its full name, used in the messages about it).

#include <concepts>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "shell/core/fatal.hpp"

namespace shell {

template <class T>
concept ManagedType = requires {
  { T::type_name } -> std::convertible_to<std::string_view>;
};

// Where emitted events go: the web-view back-end's listener tables, or a recorder in tests.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is one JSON text. Failures are the sink's own business; emit never fails.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

class ManagedStates {
 public:
  // False when a value of this type is already managed (the first one stays).
  template <ManagedType T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <ManagedType T>
  std::shared_ptr<T> find() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class AppHandle {
 public:
  AppHandle(std::shared_ptr<ManagedStates> states, std::shared_ptr<EventSink> sink)
      : states_(std::move(states)), sink_(std::move(sink)) {}

  // The managed value of type T; its absence is a fatal error of the calling thread.
  template <ManagedType T>
  std::shared_ptr<T> state() const {
    auto value = try_state<T>();
    if (!value) {
      throw FatalError(std::string("state() called before manage() for ") +
                       std::string(T::type_name));
    }
    return value;
  }

  // The managed value of type T, or null (also for a handle without a state table).
  template <ManagedType T>
  std::shared_ptr<T> try_state() const {
    return states_ ? states_->find<T>() : nullptr;
  }

  void emit(std::string_view event, std::string payload_json) const {
    if (sink_) sink_->emit(event, std::move(payload_json));
  }

  const std::shared_ptr<ManagedStates>& states() const { return states_; }

 private:
  std::shared_ptr<ManagedStates> states_;
  std::shared_ptr<EventSink> sink_;
};

}  // namespace shell
