// A process-wide budget of bytes: what outside input makes the daemon hold is taken
// from it, and a taker that finds it full waits (in order of arrival) instead of
// growing memory.
//
//   ByteBudget budget(12 * 1024 * 1024);
//   ByteLease lease = budget.try_take(n);          // empty when it would have to wait
//   ByteLease lease = budget.take(n, [&] { return peer_gone(); });   // waits
//   // the bytes go back when the lease is dropped
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

namespace tally {

class ByteBudget;

// Bytes taken from a ByteBudget, given back when the lease is dropped or reset.
// Move-only; an empty lease holds nothing.
class ByteLease {
 public:
  ByteLease() = default;
  ByteLease(ByteLease&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  ByteLease& operator=(ByteLease&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ByteLease(const ByteLease&) = delete;
  ByteLease& operator=(const ByteLease&) = delete;
  ~ByteLease() { reset(); }

  std::size_t bytes() const { return bytes_; }
  explicit operator bool() const { return budget_ != nullptr; }
  inline void reset();

 private:
  friend class ByteBudget;
  ByteLease(ByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}

  ByteBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity), free_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const {
    std::lock_guard lock(mutex_);
    return capacity_ - free_;
  }

  // `bytes` (at most the capacity) at once if they are free and nobody waits for
  // room; an empty lease otherwise.
  ByteLease try_take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || bytes > free_) return {};
    free_ -= bytes;
    return ByteLease(this, bytes);
  }

  // Waits for `bytes` (at most the capacity), after every taker that began waiting
  // earlier. `give_up` is asked about once a `poll_interval`; when it answers true
  // the wait ends with an empty lease.
  template <typename GiveUp>
  ByteLease take(std::size_t bytes, GiveUp give_up,
                 std::chrono::milliseconds poll_interval = std::chrono::seconds(1)) {
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && bytes <= free_) {
      free_ -= bytes;
      return ByteLease(this, bytes);
    }
    auto me = waiters_.insert(waiters_.end(), bytes);
    for (;;) {
      if (waiters_.begin() == me && bytes <= free_) {
        waiters_.erase(me);
        free_ -= bytes;
        room_.notify_all();  // the next waiter may fit in what is left
        return ByteLease(this, bytes);
      }
      // Timed on the real-time clock: the steady-clock wait needs
      // pthread_cond_clockwait, which the handset's C library lacks at API 23. A clock
      // step only moves one look at `give_up`.
      if (room_.wait_until(lock, std::chrono::system_clock::now() + poll_interval) ==
          std::cv_status::timeout) {
        lock.unlock();
        bool stop = give_up();
        lock.lock();
        if (stop) {
          waiters_.erase(me);
          room_.notify_all();
          return {};
        }
      }
    }
  }

 private:
  friend class ByteLease;
  void give(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      free_ += bytes;
    }
    room_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t free_;                // guarded by mutex_
  std::list<std::size_t> waiters_;  // guarded by mutex_: bytes wanted, oldest first
};

inline void ByteLease::reset() {
  if (budget_ != nullptr) budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace tally
