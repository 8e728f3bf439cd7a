// Queue manager: the only writer towards the collector, with a bounded queue for
// the time no collector connection exists or the collector takes no bytes.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "codec/records.h"
#include "runtime/messages.h"

namespace tally {

// Written after each record's JSON on the collector connection.
inline constexpr std::string_view kRecordSeparator = "\n ";

// One record waiting for the collector (a ClientPayload or a FilterAck): its compact
// JSON, written with kRecordSeparator after it. The separator is not appended to the
// text, which would copy a large record once more.
struct QueueItem {
  std::string json;
  bool filter_ack = false;
  bool queued = false;  // it waited in the queue for a connection (logged as "drained")

  std::size_t size() const { return json.size() + kRecordSeparator.size(); }
};
// The line logged when `item` cannot be written: "Failed to relay drained payload" (a
// queued record), "Failed to relay filter ack" or "Failed to relay payload".
std::string_view render_failure(const QueueItem& item);

// The records waiting for the collector, oldest first. The front one may be partly
// written to the current connection; it leaves once the connection took all of it.
class ItemQueue {
 public:
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // Records not begun on the current connection: the queue of the overflow rule.
  std::size_t queued() const { return records_.size() - (front_written_ > 0 ? 1 : 0); }
  // Bytes not yet taken by the current connection.
  std::size_t unwritten_bytes() const { return unwritten_; }
  const QueueItem& front() const { return records_.front(); }

  void push(QueueItem item);
  // Discards the oldest record not begun; a partly written one is finished first.
  void drop_oldest_queued();
  // Fills `spans` with the next bytes to write, oldest first: at most `max_spans`
  // spans and `max_bytes` bytes in all. Returns the count of spans.
  std::size_t next_bytes(iovec* spans, std::size_t max_spans, std::size_t max_bytes) const;
  // The connection took `n` more bytes (at most unwritten_bytes()): the records it
  // took whole leave, each handed to `taken` with how many of the `n` bytes it took up
  // to and including its last one.
  template <typename Taken>
  void consume(std::size_t n, Taken taken) {
    unwritten_ -= n;
    std::size_t at = 0;
    while (at < n) {
      std::size_t left = records_.front().size() - front_written_;
      if (n - at < left) {
        front_written_ += n - at;
        return;
      }
      at += left;
      taken(std::move(records_.front()), at);
      records_.pop_front();
      front_written_ = 0;
    }
  }
  void consume(std::size_t n) {
    consume(n, [](QueueItem&&, std::size_t) {});
  }
  // Puts `records` (oldest first) back at the front, whole, as queued.
  void put_back(std::deque<QueueItem>&& records);
  // The connection is given up: the records left go whole to the next one, as queued.
  void restart();
  void clear();

 private:
  std::deque<QueueItem> records_;
  std::size_t front_written_ = 0;  // bytes of the front record the connection took
  std::size_t unwritten_ = 0;
};

// Why a write to the collector did not happen; `code` is an error number.
struct RelayWriteError {
  int code = 0;
  bool peer_closed = false;  // the collector had closed its end before the write
};
std::string render(const RelayWriteError& error);

// Most bytes given to one write to the collector (about 7 records). A write that the
// collector's end takes just as it closes is lost whole without an error, so writes
// stay small, also when a long queue is drained.
inline constexpr std::size_t kMaxWriteBytes = 16 * 1024;
// Most records gathered into one write.
inline constexpr std::size_t kMaxWriteSpans = 64;
// Bytes of records (and filter acks) that the queue's channel holds before the
// connections wait for room: records arriving faster than the collector takes them
// then hold their clients back (no acknowledgement until queued) instead of growing
// memory. About 9,000 records of 440 bytes: several bursts of 64 clients' frames.
inline constexpr std::size_t kQueueChannelBytes = 4 * 1024 * 1024;
// Bytes of records the queue manager holds (queued while no collector is connected or
// it has stalled, or waiting for it to take them). Past it nothing more is taken from
// the channel until the collector takes bytes, so the connections wait for room; the
// `buffer_size` count of the overflow rule still drops the oldest first.
inline constexpr std::size_t kQueueStoreBytes = 4 * 1024 * 1024;
// How long a connection given up may take to acknowledge its last bytes (or to be
// reset); what it has not acknowledged then goes to the next connection.
inline constexpr int kSettleMs = 1000;
// Most messages, and most bytes of them, taken from the channel at once.
inline constexpr std::size_t kMaxMessagesPerTake = 512;
inline constexpr std::size_t kMaxBytesPerTake = 256 * 1024;
// Messages moved out per hold of the channel's lock, so that a sender never waits
// long for it (a message is a few pointers: payloads travel boxed).
inline constexpr std::size_t kMessagesPerChannelLock = 64;
// Wait between looks at the channel while the collector takes no bytes, used only
// when the channel has no wake descriptor (none left to make one).
inline constexpr int kStalledPollMs = 100;
// A connected collector that takes no byte for this long is taken for a stalled one:
// records are queued from then on under the overflow rule. Until then, while its
// socket is full, nothing more is taken from the channel, so the connections wait for
// room and a collector that reads, however slowly, loses nothing.
inline constexpr std::chrono::milliseconds kCollectorIoTimeout{2000};

// The state of the "queue" actor. One thread owns it; nothing in it is locked.
//
// Every record waits in one store until the collector has taken all of its bytes; one
// routine writes from the front of the store without blocking, as far as the collector
// takes bytes: after RelayReady, after the records taken from the channel together,
// and when the collector's descriptor becomes writable again. While a connection
// exists, records go out at once ("sending ..." lines); when the collector's socket is
// full they wait in the store and the thread takes nothing more from the channel until
// the collector takes bytes again. While no connection exists, or the collector has
// taken no byte for kCollectorIoTimeout, they join the queue under the overflow rule
// ("Adding element ..." lines), so at most `capacity` records wait besides a partly
// written one, which is always finished first; once the store holds kQueueStoreBytes,
// records stay in the channel until the collector takes bytes. A write that
// fails keeps every record it did not deliver whole, at the front, and gives the
// connection up until the next RelayReady.
class QueueManager {
 public:
  // A capacity of 0 is taken as 1: the queue stays bounded and keeps the newest item.
  explicit QueueManager(std::uint32_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Acts on one message. Returns false for Shutdown, after which the manager is spent.
  bool handle(BrokerMessage message);
  // Acts on messages in order, as handle() would; returns false at Shutdown (the
  // messages after it are dropped).
  bool handle_all(std::vector<BrokerMessage>& messages);

  // True while records wait for a connected collector that has not taken them: wait
  // until collector() is writable, then call write_waiting().
  bool awaiting_collector() const { return relay_.has_value() && !waiting_.empty(); }
  FdView collector() const { return relay_->stream(); }  // while relaying()
  // Writes waiting records while the collector takes bytes.
  void write_waiting();
  // True once the collector has taken no byte for kCollectorIoTimeout while records
  // waited for it: new records are queued under the overflow rule meanwhile.
  bool stalled() const { return stalled_; }
  // True while no record may be taken from the channel: the collector's socket is full
  // (and it has not stalled), or the store holds kQueueStoreBytes. Control messages
  // are still taken.
  bool holding_records() const {
    return (awaiting_collector() && !stalled_) || waiting_.unwritten_bytes() >= kQueueStoreBytes;
  }
  // Time left before a collector that takes no bytes counts as stalled.
  std::chrono::milliseconds until_stalled(std::chrono::steady_clock::time_point now) const;
  // Called when until_stalled() has run out without the collector taking a byte.
  void mark_stalled() { stalled_ = true; }

  // Records not yet delivered whole (queued, or waiting for the collector to take them).
  std::size_t queued() const { return waiting_.size(); }
  bool relaying() const { return relay_.has_value(); }

 private:
  bool dispatch(BrokerMessage& message);
  bool on_new_client_message(std::string json);
  bool on_relay_ready(SocketRelay relay);
  bool on_relay_stopped();
  bool on_new_filter();
  bool on_filter_ack(FilterAck ack);
  bool on_shutdown();
  void take(QueueItem item);
  void enqueue(QueueItem item);
  void acknowledge(FdView stream);
  // Gives the connection up once it has taken or refused its last bytes (or after
  // kSettleMs); what it did not take goes back to the front of the store.
  void retire_relay();
  void give_up(const RelayWriteError& error);

  std::uint32_t capacity_;
  ItemQueue waiting_;
  std::optional<SocketRelay> relay_;  // the queue manager's own duplicate, while connected
  // Records the collector's connection took whole but its TCP has not acknowledged,
  // with the offset just past their last byte on the connection: an abrupt close (a
  // reset) discards such bytes without an error, so they are sent again to the next
  // connection unless the old one took them after all.
  struct Unacknowledged {
    QueueItem item;
    std::uint64_t end = 0;
  };
  std::deque<Unacknowledged> unacknowledged_;
  std::uint64_t written_ = 0;  // bytes written to the current connection
  bool tcp_ = false;           // the connection is TCP: its acknowledgements are followed
  // When the collector first refused bytes since it last took some; empty while it
  // takes them (or nothing waits).
  std::optional<std::chrono::steady_clock::time_point> refused_since_;
  // The collector took no byte for kCollectorIoTimeout: records are queued meanwhile.
  bool stalled_ = false;
};

// Thread body of "queue manager": handles messages until Shutdown (or until no
// sender is left, which cannot happen while the broker holds one). While the
// collector takes no bytes it waits for the channel and the collector together.
void run_queue_manager(ActorReceiver receiver, std::uint32_t capacity);

}  // namespace tally
