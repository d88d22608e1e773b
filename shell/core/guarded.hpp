#pragma once
// A mutex-guarded value whose lock breaks when its holder fails (unwinds) while holding it.
// Every later lock attempt then reports the breakage instead of handing out a half-changed value.

#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/core/fatal.hpp"

namespace shell {

inline constexpr const char* kBrokenLockText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock, or gives the broken-lock text (the lock is not held then).
  std::expected<Lock, std::string> try_lock() {
    mutex_.lock();
    if (broken_) {
      mutex_.unlock();
      return std::unexpected(std::string(kBrokenLockText));
    }
    return Lock(this);
  }

  // Takes the lock only when nobody holds it and it is not broken.
  std::optional<Lock> lock_if_free() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (broken_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Lock(this);
  }

  // Takes the lock; a broken lock is a fatal error of the calling thread.
  Lock lock() {
    auto guard = try_lock();
    if (!guard) throw FatalError(guard.error());
    return std::move(*guard);
  }

  bool is_broken() {
    std::lock_guard g(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace shell
