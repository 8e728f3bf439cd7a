// A condition variable whose timed waits run on the monotonic clock through
// pthread_cond_timedwait: the handset's C library at API 23 has no
// pthread_cond_clockwait, which std::condition_variable's timed waits call.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "runtime/mutex.h"

namespace tally::client {

class MonotonicCondition {
 public:
  MonotonicCondition() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&condition_, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  ~MonotonicCondition() { pthread_cond_destroy(&condition_); }
  MonotonicCondition(const MonotonicCondition&) = delete;
  MonotonicCondition& operator=(const MonotonicCondition&) = delete;

  void notify_all() { pthread_cond_broadcast(&condition_); }

  // Waits for a notification with `lock` released meanwhile; returns holding it.
  void wait(MutexLock& lock) { pthread_cond_wait(&condition_, handle(lock)); }
  // The same until `deadline` on CLOCK_MONOTONIC; false when it passed.
  bool wait_until(MutexLock& lock, const timespec& deadline) {
    return pthread_cond_timedwait(&condition_, handle(lock), &deadline) != ETIMEDOUT;
  }

  // The monotonic time `ms` milliseconds from now.
  static timespec deadline_after(std::int64_t ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t nanoseconds = now.tv_nsec + (ms % 1000) * 1000000;
    now.tv_sec += static_cast<time_t>(ms / 1000 + nanoseconds / 1000000000);
    now.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return now;
  }

 private:
  static pthread_mutex_t* handle(MutexLock& lock) { return lock.native().mutex()->native_handle(); }

  pthread_cond_t condition_;
};

}  // namespace tally::client
