// What one client's callers and its background thread share: the record buffer, the
// answers counted for tally_flush, the newest filter, the wake-up descriptor and the
// stop request, behind one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "codec/records.h"
#include "monotonic_condition.h"
#include "record_buffer.h"
#include "runtime/mutex.h"
#include "tally/client.h"

namespace tally::client {

// Frames sent and not yet wholly answered, at most: while the daemon works on one, a
// second, full one waits in the socket, and records queued meanwhile gather for a third.
inline constexpr std::size_t kFramesInFlight = 2;
// Filter answers waiting to be sent, at most.
inline constexpr std::size_t kMaxWaitingFilterAcks = 16;

struct Settings {
  std::string socket_path;
  std::string source;
  std::size_t buffer_records = TALLY_DEFAULT_BUFFER_RECORDS;
  std::size_t buffer_bytes = TALLY_DEFAULT_BUFFER_BYTES;
  std::size_t frame_records = TALLY_DEFAULT_FRAME_RECORDS;
  bool gather = false;
  bool single_connection = false;
  tally_observer observer = nullptr;
  void* observer_context = nullptr;
};

class ClientState {
 public:
  // Fails with an errno value when the wake-up descriptor cannot be made.
  static Result<std::unique_ptr<ClientState>, int> create(Settings settings);

  // ---- Callers' side: the C functions' contracts (negative errno values).
  int send(std::string_view payload_json) EXCLUDES(mutex_);
  int flush(int timeout_ms) EXCLUDES(mutex_);
  // 0 with the newest filter, or -EAGAIN before the first.
  int filter(FilterFrame& out) EXCLUDES(mutex_);
  int filter_ack(const FilterAck& ack) EXCLUDES(mutex_);
  void request_stop() EXCLUDES(mutex_);

  // ---- The background thread's side.
  const Settings& settings() const { return settings_; }
  FdView wake_fd() const { return FdView(wake_fd_); }
  // Takes the pending wake-ups off the descriptor.
  void drain_wake() const;
  bool stopping() EXCLUDES(mutex_);
  // Sleeps up to `ms` milliseconds, less when a stop is requested; false then.
  bool sleep_unless_stopped(int ms) EXCLUDES(mutex_);

  // Appends to `out` what the connection may send now: waiting filter answers, then
  // frames of records while fewer than kFramesInFlight are unanswered (each frame's
  // record count goes to the back of `frames`). Nothing is taken before admission.
  // False when a stop is requested.
  bool collect_outgoing(bool admitted, std::string& out, std::deque<std::size_t>& frames)
      EXCLUDES(mutex_);
  // The daemon answered `ack.seq_number`; false when that is not the oldest record
  // in flight (the connection is then not to be trusted).
  bool apply_answer(const MessageAck& ack) EXCLUDES(mutex_);
  void set_filter(const FilterFrame& filter) EXCLUDES(mutex_);
  // The connection ended: records in flight are to be sent again.
  void connection_ended() EXCLUDES(mutex_);
  // A single-connection client lost its connection: no more records are taken.
  void end_for_good() EXCLUDES(mutex_);

  // Passes `event` to the observer, if there is one.
  void emit(const tally_event& event) const;

 private:
  struct FlushWaiter {
    std::uint64_t upto = 0;        // last sequence number queued before the call
    std::uint64_t refused_at = 0;  // refusals counted when `upto` was answered
    bool done = false;
  };

  ClientState(Settings settings, UniqueFd wake_fd);
  // Makes the background thread's poll return.
  void wake() const;

  const Settings settings_;
  const UniqueFd wake_fd_;  // eventfd

  Mutex mutex_;
  MonotonicCondition answered_;  // a waiter is done, or the client ended
  RecordBuffer buffer_ GUARDED_BY(mutex_);
  std::uint64_t last_seq_ GUARDED_BY(mutex_) = 0;
  std::uint64_t answered_seq_ GUARDED_BY(mutex_) = 0;
  std::uint64_t refused_total_ GUARDED_BY(mutex_) = 0;
  std::uint64_t refused_reported_ GUARDED_BY(mutex_) = 0;
  std::vector<FlushWaiter*> waiters_ GUARDED_BY(mutex_);
  std::optional<FilterFrame> filter_ GUARDED_BY(mutex_);
  std::deque<std::string> filter_acks_ GUARDED_BY(mutex_);  // ready-made frames
  // Unsent records at which a send wakes the background thread; the maximum while it
  // could not send them anyway (not admitted, frames in flight at the bound).
  std::size_t wake_threshold_ GUARDED_BY(mutex_) = std::numeric_limits<std::size_t>::max();
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
};

}  // namespace tally::client
