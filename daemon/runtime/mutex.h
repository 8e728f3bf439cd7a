// std::mutex and its RAII lock, annotated so that clang checks which lock guards what.
#pragma once

#include <mutex>

#include "runtime/thread_annotations.h"

namespace tally {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction. Movable, so that an object handed
// out by a function can carry the lock; a moved-from lock holds nothing.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  MutexLock(MutexLock&&) noexcept = default;
  MutexLock& operator=(MutexLock&&) = delete;
  ~MutexLock() RELEASE() {}

  // The underlying lock, for std::condition_variable::wait; it is held again when
  // the wait returns.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tally
