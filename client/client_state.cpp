// The state one client's callers and its background thread share.
#include "client_state.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "codec/frame.h"

namespace tally::client {
namespace {

// Milliseconds of wall-clock time. For example, tv_sec 2 with tv_nsec 345000000 gives 2345.
std::uint64_t realtime_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

Result<std::unique_ptr<ClientState>, int> ClientState::create(Settings settings) {
  // The descriptor is non-blocking, so neither wake nor drain_wake can stall a caller or the
  // thread.
  UniqueFd wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd) return fail(errno);
  return std::unique_ptr<ClientState>(new ClientState(std::move(settings), std::move(wake_fd)));
}

ClientState::ClientState(Settings settings, UniqueFd wake_fd)
    : settings_(std::move(settings)),
      wake_fd_(std::move(wake_fd)),
      buffer_(settings_.buffer_records, settings_.buffer_bytes) {}

void ClientState::wake() const {
  const std::uint64_t one = 1;
  // A full counter (2^64 - 2 wake-ups unread) already wakes the thread.
  ssize_t ignored = ::write(wake_fd_.get(), &one, sizeof one);
  (void)ignored;
}

// One read of an eventfd takes the whole counter and resets it to zero. With nothing pending, the
// read fails with EAGAIN instead of blocking.
void ClientState::drain_wake() const {
  std::uint64_t count = 0;
  ssize_t ignored = ::read(wake_fd_.get(), &count, sizeof count);
  (void)ignored;
}

// The payload is parsed and stamped before the lock is taken. Its sequence number is assigned
// under the lock and kept only when the buffer accepts the record, so a refused record leaves no
// gap in the numbers.
int ClientState::send(std::string_view payload_json) {
  auto payload = read_json<ClientPayload>(payload_json);
  if (!payload) return -EINVAL;
  // The time the record was made, not the time a daemon that was away receives it.
  fill_dt(*payload);
  QueuedRecord record;
  record.timestamp_ms = realtime_ms();
  append_json(record.payload_json, *payload);
  bool wake_thread = false;
  {
    MutexLock lock(mutex_);
    if (ended_) return -ENOTCONN;
    record.seq_number = last_seq_ + 1;
    switch (buffer_.push(record)) {
      case RecordBuffer::Push::Full:
        return -ENOBUFS;
      case RecordBuffer::Push::TooLarge:
        return -EMSGSIZE;
      case RecordBuffer::Push::Queued:
        break;
    }
    last_seq_ = record.seq_number;
    if (buffer_.unsent() >= wake_threshold_) {
      wake_thread = true;
      // After one wake-up, later sends write nothing to the eventfd until collect_outgoing sets
      // the threshold again.
      wake_threshold_ = std::numeric_limits<std::size_t>::max();
    }
  }
  if (wake_thread) wake();
  return 0;
}

// The waiter lives on this stack frame and is removed from waiters_ before any return, so
// apply_answer never touches it afterwards. The result counts each refusal once across calls. For
// example, with refused_reported_ 2 and refused_at 5, it returns 3 and the reported count becomes
// 5.
int ClientState::flush(int timeout_ms) {
  MutexLock lock(mutex_);
  FlushWaiter waiter;
  waiter.upto = last_seq_;
  // This also covers a client that has queued nothing, where both numbers are 0.
  if (answered_seq_ >= waiter.upto) {
    // Every refusal counted so far belongs to a record queued before this call.
    waiter.refused_at = refused_total_;
  } else {
    if (ended_) return -ENOTCONN;
    waiters_.push_back(&waiter);
    wake();  // a gathering client sends its partial frame now
    // A negative timeout waits without limit, so the deadline made from 0 is not used then. A zero
    // timeout gives up at once unless the answer is already counted.
    const timespec deadline = MonotonicCondition::deadline_after(timeout_ms < 0 ? 0 : timeout_ms);
    while (!waiter.done && !ended_) {
      if (timeout_ms < 0) {
        answered_.wait(lock);
      } else if (!answered_.wait_until(lock, deadline)) {
        break;
      }
    }
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
    if (!waiter.done) return ended_ ? -ENOTCONN : -ETIMEDOUT;
  }
  const std::uint64_t newly =
      waiter.refused_at > refused_reported_ ? waiter.refused_at - refused_reported_ : 0;
  refused_reported_ = std::max(refused_reported_, waiter.refused_at);
  return static_cast<int>(std::min<std::uint64_t>(newly, INT_MAX));
}

int ClientState::filter(FilterFrame& out) {
  MutexLock lock(mutex_);
  if (!filter_) return -EAGAIN;
  out = *filter_;
  return 0;
}

// The frame is encoded before the lock is taken, which keeps the lock short. At most
// kMaxWaitingFilterAcks (16) answers wait to be sent.
int ClientState::filter_ack(const FilterAck& ack) {
  std::string frame;
  append_frame(frame, ack);
  {
    MutexLock lock(mutex_);
    if (ended_) return -ENOTCONN;
    if (filter_acks_.size() >= kMaxWaitingFilterAcks) return -ENOBUFS;
    filter_acks_.push_back(std::move(frame));
  }
  wake();
  return 0;
}

// The notification wakes a thread waiting in sleep_unless_stopped, and wake() makes the thread's
// poll return so it sees stopping_.
void ClientState::request_stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    answered_.notify_all();
  }
  wake();
}

bool ClientState::stopping() {
  MutexLock lock(mutex_);
  return stopping_;
}

bool ClientState::sleep_unless_stopped(int ms) {
  MutexLock lock(mutex_);
  const timespec deadline = MonotonicCondition::deadline_after(ms);
  // The loop ends when a stop is requested or wait_until reports the deadline has passed. Other
  // wake-ups simply wait again.
  while (!stopping_ && answered_.wait_until(lock, deadline)) {
  }
  return !stopping_;
}

bool ClientState::collect_outgoing(bool admitted, std::string& out,
                                   std::deque<std::size_t>& frames) {
  MutexLock lock(mutex_);
  if (stopping_) return false;
  // Before admission no records are taken, and sends must not wake the thread for records it
  // cannot send.
  if (!admitted) {
    wake_threshold_ = std::numeric_limits<std::size_t>::max();
    return true;
  }
  while (!filter_acks_.empty()) {
    out.append(filter_acks_.front());
    filter_acks_.pop_front();
  }
  // A record goes at once when nothing is in flight; beside a frame in flight, only a
  // full frame goes (or anything a flush waits for): the daemon pauses before each
  // frame it reads, so records queued meanwhile travel better together.
  const bool flushing = !waiters_.empty();
  const std::size_t frame_records = settings_.frame_records;
  auto records_to_start = [&] {
    // For example, with gather off and nothing in flight, a single record starts a frame. With one
    // frame in flight and frame_records 64, it takes 64 unsent records, or a waiting flush.
    return frames.empty() && !settings_.gather ? std::size_t{1} : frame_records;
  };
  while (frames.size() < kFramesInFlight && buffer_.unsent() > 0 &&
         (flushing || buffer_.unsent() >= records_to_start())) {
    frames.push_back(buffer_.take_frame(out, frame_records, kMaxFrameLength));
  }
  // Answers wake the thread when no more frames may go.
  wake_threshold_ = frames.size() >= kFramesInFlight ? std::numeric_limits<std::size_t>::max()
                                                     : records_to_start();
  return true;
}

// Only the oldest record in flight matches. Answers come in sequence order, so the answer to a
// waiter's `upto` itself marks that waiter done.
bool ClientState::apply_answer(const MessageAck& ack) {
  MutexLock lock(mutex_);
  if (buffer_.answer(ack.seq_number) != RecordBuffer::Answer::Matched) return false;
  answered_seq_ = ack.seq_number;
  if (!ack.success) ++refused_total_;
  bool any_done = false;
  for (FlushWaiter* waiter : waiters_) {
    if (!waiter->done && waiter->upto == ack.seq_number) {
      waiter->refused_at = refused_total_;
      waiter->done = true;
      any_done = true;
    }
  }
  if (any_done) answered_.notify_all();
  return true;
}

void ClientState::set_filter(const FilterFrame& filter) {
  MutexLock lock(mutex_);
  filter_ = filter;
}

// Rewinding makes records in flight unsent again so the next connection sends them again. The
// threshold stays at the maximum until collect_outgoing recomputes it.
void ClientState::connection_ended() {
  MutexLock lock(mutex_);
  buffer_.rewind();
  wake_threshold_ = std::numeric_limits<std::size_t>::max();
}

// Afterwards send and filter_ack return -ENOTCONN, and waiting flushes return -ENOTCONN.
void ClientState::end_for_good() {
  MutexLock lock(mutex_);
  ended_ = true;
  answered_.notify_all();
}

void ClientState::emit(const tally_event& event) const {
  if (settings_.observer != nullptr) settings_.observer(settings_.observer_context, &event);
}

}  // namespace tally::client
