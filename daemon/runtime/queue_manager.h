// Queue manager: the only writer towards the collector, with a bounded queue for
// the time no collector connection exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/fd.h"
#include "codec/records.h"
#include "runtime/broker.h"

namespace tally {

// One record waiting for the collector.
struct QueueItem : std::variant<ClientPayload, FilterAck> {
  using variant::variant;
};

// Appends the item's compact JSON and the separator 0x0A 0x20.
void append_record_line(std::string& out, const QueueItem& item);

// Why a write to the collector did not happen; `code` is an error number.
struct RelayWriteError {
  int code = 0;
  bool peer_closed = false;  // the collector had closed its end before the write
};
std::string describe(const RelayWriteError& error);

// Writes `bytes` whole to the collector connection, unless the collector has already
// closed its end (checked just before writing, so nothing is sent into a dead link).
// `written` receives the count of bytes the connection took, also on failure.
Result<void, RelayWriteError> write_to_collector(FdView stream, std::string_view bytes,
                                                 std::size_t* written = nullptr);

// Most bytes gathered into one write to the collector (about 60 records). A write that
// the collector's end takes just as it closes is lost whole without an error, so writes
// stay small, also when a long queue is drained.
inline constexpr std::size_t kMaxWriteBytes = 16 * 1024;
// Most messages taken from the channel at once.
inline constexpr std::size_t kMaxMessagesPerTake = 512;
// Messages moved out per hold of the channel's lock. Senders wait for that lock while
// they hold the broker's, so each hold is kept short (a payload is about 2.3 KiB).
inline constexpr std::size_t kMessagesPerChannelLock = 16;

// The state of the "queue" actor. One thread owns it; nothing in it is locked.
//
// Records bound for the collector leave in the order the messages arrived. Records
// that arrive together while connected are gathered into one write; a write that
// fails (or that would go to a collector which has closed its end) keeps every record
// it did not deliver whole, at the front of the queue, and gives the connection up
// until the next RelayReady.
class QueueManager {
 public:
  // A capacity of 0 is taken as 1: the queue stays bounded and keeps the newest item.
  explicit QueueManager(std::uint32_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Acts on one message. Returns false for Shutdown, after which the manager is spent.
  bool handle(BrokerMessage message);
  // Acts on messages in order, as handle() would; returns false at Shutdown (the
  // messages after it are dropped).
  bool handle_all(std::vector<BrokerMessage>& messages);

  std::size_t queued() const { return queue_.size(); }
  bool relaying() const { return relay_.has_value(); }

 private:
  bool dispatch(BrokerMessage& message);
  void on_relay_ready(SocketRelay relay);
  // Record: ClientPayload or FilterAck, moved once into pending_ or queue_.
  template <typename Record>
  void on_item(Record&& record);
  template <typename Record>
  void enqueue(Record&& record);
  void flush();

  std::uint32_t capacity_;
  std::deque<QueueItem> queue_;       // oldest at the front
  std::optional<SocketRelay> relay_;  // the queue manager's own duplicate, while connected
  // Records gathered for the next write while connected, with the end offset of each
  // in `pending_bytes_`.
  std::vector<QueueItem> pending_;
  std::vector<std::size_t> pending_ends_;
  std::string pending_bytes_;
};

// Thread body of "queue manager": handles messages until Shutdown (or until no
// sender is left, which cannot happen while the broker holds one).
void run_queue_manager(ActorReceiver receiver, std::uint32_t capacity);

}  // namespace tally
