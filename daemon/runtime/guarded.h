// A value behind its own mutex, reached only through a lock that RAII releases.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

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
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the mutex is free; the returned object holds it.
  [[nodiscard]] Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;  // guarded by mutex_
};

// A shared object behind its mutex; every thread holds its own reference.
template <typename T>
using Shared = std::shared_ptr<Guarded<T>>;

template <typename T, typename... Args>
Shared<T> make_shared_guarded(Args&&... args) {
  return std::make_shared<Guarded<T>>(std::forward<Args>(args)...);
}

}  // namespace tally
