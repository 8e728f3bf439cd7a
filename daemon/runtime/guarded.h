// A value behind its own mutex, reached only through a lock that RAII releases.
#pragma once

#include <memory>
#include <utility>

#include "runtime/mutex.h"

namespace tally {

template <typename T>
class Guarded {
 public:
  // The value while the lock is held.
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(MutexLock lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    MutexLock lock_;
    T* value_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the mutex is free; the returned object holds it.
  [[nodiscard]] Locked lock() {
    MutexLock held(mutex_);
    return Locked(std::move(held), value_);
  }

 private:
  Mutex mutex_;
  T value_ GUARDED_BY(mutex_);
};

// A shared object behind its mutex; every thread holds its own reference.
template <typename T>
using Shared = std::shared_ptr<Guarded<T>>;

template <typename T, typename... Args>
Shared<T> make_shared_guarded(Args&&... args) {
  return std::make_shared<Guarded<T>>(std::forward<Args>(args)...);
}

}  // namespace tally
