// Multi-producer, single-consumer channel between daemon threads.
//
// send() never blocks (beyond a short critical section) and reports a receiver that
// has gone; send_waiting() waits while the channel holds its room, counted in the
// ChannelTraits cost of the values it holds (bytes for the daemon's messages), so that
// producers faster than the receiver are held back instead of growing memory. A value
// whose traits say it replaces an older one of its kind takes the place of such a value
// still queued, so that a receiver that falls behind holds at most one of them. Urgent
// values (control messages) travel in a lane of their own, ahead of the others and in
// their own order, so that a receiver that holds back from the other values can still
// take them.
// Receiving blocks until a value arrives or every sender has gone. A receiver that
// must also wait for a descriptor can wait on the channel's wake descriptor in poll()
// beside it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "runtime/mutex.h"

namespace tally {

template <typename T>
class Sender;
template <typename T>
class Receiver;

// What a value costs against a channel's room, whether it replaces a queued value of
// its kind, and whether it is urgent. By default each value costs 1, none replaces
// another and none is urgent.
template <typename T>
struct ChannelTraits {
  static std::size_t cost(const T&) { return 1; }
  static bool replaces_older(const T&) { return false; }
  static bool urgent(const T&) { return false; }
  static bool last(const T&) { return false; }  // no value is taken after it
};

// A channel; send_waiting() waits while what it holds costs `room` or more, unless it
// is empty (a single value may cost more than the room). send() never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(
    std::size_t room = std::numeric_limits<std::size_t>::max());

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t room_values) : room(room_values) {}

  using Traits = ChannelTraits<T>;

  Mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;  // send_waiting() waiting for room
  const std::size_t room;            // cost held before send_waiting() waits
  std::size_t waiting_senders GUARDED_BY(mutex) = 0;
  std::deque<T> values GUARDED_BY(mutex);
  std::deque<T> urgent_values GUARDED_BY(mutex);  // taken before `values`
  std::size_t held GUARDED_BY(mutex) = 0;         // cost of `values` and `urgent_values`
  std::uint64_t taken GUARDED_BY(mutex) = 0;      // values the receiver took, ever
  // Position (counted with `taken`) of the queued value that a newer one of its kind
  // replaces; below `taken` when there is none.
  std::uint64_t replaceable GUARDED_BY(mutex) = 0;
  bool has_replaceable GUARDED_BY(mutex) = false;
  std::size_t senders GUARDED_BY(mutex) = 0;
  bool receiver_alive GUARDED_BY(mutex) = true;
  // A value after which the receiver takes nothing more is queued: later sends fail at
  // once, as they will once the receiver has gone, instead of being queued to be lost.
  bool last_queued GUARDED_BY(mutex) = false;
  // Wake descriptor (an eventfd), made by the receiver before its first wait in poll
  // and kept until the last end has gone, so a sender never writes to a closed one.
  UniqueFd wake;
  bool receiver_polling GUARDED_BY(mutex) = false;     // the receiver waits on `wake`
  bool polling_urgent_only GUARDED_BY(mutex) = false;  // ... for urgent values alone

  bool empty() const REQUIRES(mutex) { return values.empty() && urgent_values.empty(); }

  // Queues `value`, or puts it in the place of the queued value it replaces.
  void enqueue(T&& value) REQUIRES(mutex) {
    if (Traits::urgent(value)) {
      held += Traits::cost(value);
      urgent_values.push_back(std::move(value));
      return;
    }
    const bool replaces = Traits::replaces_older(value);
    if (replaces && has_replaceable && replaceable >= taken) {
      T& older = values[static_cast<std::size_t>(replaceable - taken)];
      held -= Traits::cost(older);
      held += Traits::cost(value);
      older = std::move(value);
      return;
    }
    held += Traits::cost(value);
    values.push_back(std::move(value));
    if (replaces) {
      replaceable = taken + values.size() - 1;
      has_replaceable = true;
    }
  }

  // Takes the oldest urgent value, else the oldest value; the channel must not be empty.
  T dequeue() REQUIRES(mutex) {
    if (!urgent_values.empty()) {
      T value(std::move(urgent_values.front()));
      urgent_values.pop_front();
      held -= Traits::cost(value);
      return value;
    }
    T value(std::move(values.front()));
    values.pop_front();
    held -= Traits::cost(value);
    if (has_replaceable && replaceable == taken) has_replaceable = false;
    ++taken;
    return value;
  }

  bool full() const REQUIRES(mutex) { return !empty() && held >= room; }

  // True when a sender that queued `value` must wake the receiver waiting in poll.
  bool wakes_receiver(const T& value) REQUIRES(mutex) {
    if (!receiver_polling || (polling_urgent_only && !Traits::urgent(value))) return false;
    receiver_polling = false;
    return true;
  }

  // Called by a sender after it queued a value or left, outside the lock.
  void wake_receiver() {
    const std::uint64_t one = 1;
    while (write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

}  // namespace detail

// Sending end; copies are further senders of the same channel.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`, moved once. Returns it back when the receiving end has gone.
  [[nodiscard]] std::optional<T> send(T&& value) const { return push(std::move(value), false); }

  // As send(), but waiting first while the channel holds its room of values, until the
  // receiver takes some; call it holding no other lock. The value also comes back when
  // the receiving end goes during the wait.
  [[nodiscard]] std::optional<T> send_waiting(T&& value) const {
    return push(std::move(value), true);
  }

  // True when `other` sends on the same channel.
  bool same_channel(const Sender& other) const { return state_ == other.state_; }

  // True while the receiving end exists and takes values.
  bool connected() const {
    MutexLock lock(state_->mutex);
    return state_->receiver_alive && !state_->last_queued;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t room);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  std::optional<T> push(T&& value, bool wait_for_room) const {
    bool polling;
    {
      MutexLock lock(state_->mutex);
      while (wait_for_room && state_->receiver_alive && state_->full()) {
        ++state_->waiting_senders;
        state_->writable.wait(lock.native());
        --state_->waiting_senders;
      }
      if (!state_->receiver_alive || state_->last_queued) return std::optional<T>(std::move(value));
      if (ChannelTraits<T>::last(value)) state_->last_queued = true;
      polling = state_->wakes_receiver(value);
      state_->enqueue(std::move(value));
    }
    state_->readable.notify_one();
    if (polling) state_->wake_receiver();
    return std::nullopt;
  }
  void attach() {
    MutexLock lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;  // moved from
    bool last;
    bool polling = false;
    {
      MutexLock lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) polling = std::exchange(state_->receiver_polling, false);
    }
    if (last) state_->readable.notify_all();
    if (polling) state_->wake_receiver();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving end; exactly one per channel. Dropping it drops the values still queued.
template <typename T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks for the next value; nullopt once the queue is empty and no sender is left.
  std::optional<T> recv() {
    MutexLock lock(state_->mutex);
    while (state_->empty() && state_->senders != 0) state_->readable.wait(lock.native());
    if (state_->empty()) return std::nullopt;
    std::optional<T> value(state_->dequeue());
    made_room();
    return value;
  }

  // Moves up to `limit` queued values to the back of `out` without waiting; returns
  // how many were moved.
  template <typename Container>
  std::size_t try_recv_many(Container& out, std::size_t limit) {
    MutexLock lock(state_->mutex);
    std::size_t moved = 0;
    while (moved < limit && !state_->empty()) {
      out.push_back(state_->dequeue());
      ++moved;
    }
    if (moved != 0) made_room();
    return moved;
  }

  // True once no value is queued and every sender has gone.
  bool finished() {
    MutexLock lock(state_->mutex);
    return state_->empty() && state_->senders == 0;
  }

  // Waiting in poll() beside other descriptors: the wake descriptor becomes readable
  // when a value arrives or the last sender goes during a wait that begin_wait()
  // opened. -1 when it cannot be made (no descriptor left); the caller then polls
  // with a timeout instead.
  //
  //   if (receiver.begin_wait()) { poll(... wake_descriptor() ...); receiver.end_wait(); }
  int wake_descriptor() {
    if (!state_->wake) state_->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return state_->wake.get();
  }
  // False when there is no need to wait (a value is queued or no sender is left).
  bool begin_wait() {
    MutexLock lock(state_->mutex);
    if (!state_->empty() || state_->senders == 0) return false;
    state_->receiver_polling = state_->wake.valid();
    state_->polling_urgent_only = false;
    return true;
  }
  // The same, waiting for urgent values alone: other values may be queued meanwhile
  // without waking the receiver.
  bool begin_wait_urgent() {
    MutexLock lock(state_->mutex);
    if (!state_->urgent_values.empty() || state_->senders == 0) return false;
    state_->receiver_polling = state_->wake.valid();
    state_->polling_urgent_only = true;
    return true;
  }
  // Ends a wait that begin_wait() opened and clears the wake descriptor.
  void end_wait() {
    {
      MutexLock lock(state_->mutex);
      state_->receiver_polling = false;
      state_->polling_urgent_only = false;
    }
    std::uint64_t count;
    if (state_->wake) {
      while (read(state_->wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }

  // The next value if one is queued, without waiting.
  std::optional<T> try_recv() {
    MutexLock lock(state_->mutex);
    if (state_->empty()) return std::nullopt;
    std::optional<T> value(state_->dequeue());
    made_room();
    return value;
  }

  // The next urgent value if one is queued, without waiting; other values stay.
  std::optional<T> try_recv_urgent() {
    MutexLock lock(state_->mutex);
    if (state_->urgent_values.empty()) return std::nullopt;
    std::optional<T> value(state_->dequeue());
    made_room();
    return value;
  }

  // Cost of the values queued now.
  std::size_t held() {
    MutexLock lock(state_->mutex);
    return state_->held;
  }

 private:
  // Called with the lock held after values were taken.
  void made_room() REQUIRES(state_->mutex) {
    if (state_->waiting_senders != 0) state_->writable.notify_all();
  }

  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t room);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void close() {
    if (!state_) return;    // moved from
    std::deque<T> dropped;  // destroyed outside the lock: values may close descriptors
    {
      MutexLock lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->values);
      while (!state_->urgent_values.empty()) {
        dropped.push_back(std::move(state_->urgent_values.front()));
        state_->urgent_values.pop_front();
      }
      state_->held = 0;
      state_->has_replaceable = false;
      state_->writable.notify_all();  // senders waiting for room find no receiver
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t room) {
  auto state = std::make_shared<detail::ChannelState<T>>(room);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tally
