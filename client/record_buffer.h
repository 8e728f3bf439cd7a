// The client's bounded buffer of records: queued, then in flight on the connection
// until the daemon answers them, in sequence-number order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace tally::client {

// One record as it waits: the library's envelope values and the payload's compact JSON.
struct QueuedRecord {
  std::uint64_t seq_number = 0;
  std::uint64_t timestamp_ms = 0;
  std::string payload_json;
};

// Not thread-safe: the client's lock guards it.
class RecordBuffer {
 public:
  // Memory each record costs beyond its JSON (deque slot and string header), counted
  // against the byte bound so that small records cannot exceed it in number.
  static constexpr std::size_t kRecordOverhead = sizeof(QueuedRecord) + 16;

  RecordBuffer(std::size_t max_records, std::size_t max_bytes)
      : max_records_(max_records), max_bytes_(max_bytes) {}

  enum class Push { Queued, Full, TooLarge };
  // Queues `record` behind the others unless the bounds are reached (Full) or it could
  // never fit (TooLarge); `record` is left untouched unless Queued.
  Push push(QueuedRecord& record);

  // Appends one frame holding the next unsent records, at most `max_records` and at
  // most `max_payload` bytes of frame payload (at least one record however large),
  // and marks them in flight. Returns how many it took (0: none unsent).
  std::size_t take_frame(std::string& out, std::size_t max_records, std::size_t max_payload);

  enum class Answer { Matched, Unexpected };
  // The daemon answered `seq_number`: it must be the oldest record in flight, which
  // then leaves the buffer.
  Answer answer(std::uint64_t seq_number);

  // The connection ended: every record in flight is unsent again, order kept.
  void rewind() { sent_ = 0; }

  std::size_t size() const { return records_.size(); }
  std::size_t in_flight() const { return sent_; }
  std::size_t unsent() const { return records_.size() - sent_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t cost(const QueuedRecord& record) const {
    return record.payload_json.size() + kRecordOverhead;
  }

  std::size_t max_records_;
  std::size_t max_bytes_;
  std::deque<QueuedRecord> records_;  // oldest first; [0, sent_) are in flight
  std::size_t sent_ = 0;
  std::size_t bytes_ = 0;
};

// Appends the compact JSON of a ClientMessage with these values, as the codec writes
// it: {"timestamp":T,"seq_number":S,"payload":P}.
void append_message(std::string& out, const QueuedRecord& record);

}  // namespace tally::client
