// The client's bounded record buffer and the frames cut from it.
#include "record_buffer.h"

#include <charconv>

#include "codec/frame.h"

namespace tally::client {
namespace {

// Twenty characters hold every std::uint64_t in decimal (the largest has 20 digits), so
// std::to_chars always succeeds here.
void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// Envelope bytes around one payload: keys, two 20-digit numbers, braces and a comma.
constexpr std::size_t kEnvelopeBytes = 96;

}  // namespace

// TooLarge is checked before Full so that a record no empty buffer could hold is told apart from
// one that only has to wait for room. The cost includes kRecordOverhead, so both bounds hold for
// many tiny records.
RecordBuffer::Push RecordBuffer::push(QueuedRecord& record) {
  const std::size_t need = cost(record);
  if (need > max_bytes_) return Push::TooLarge;
  if (records_.size() >= max_records_ || bytes_ + need > max_bytes_) return Push::Full;
  bytes_ += need;
  records_.push_back(std::move(record));
  return Push::Queued;
}

std::size_t RecordBuffer::take_frame(std::string& out, std::size_t max_records,
                                     std::size_t max_payload) {
  // Returns without touching `out` when nothing is unsent, so an empty call appends no empty
  // frame.
  if (unsent() == 0 || max_records == 0) return 0;
  const std::size_t start = out.size();
  // The header's length is unknown until the payload is written, so zero bytes hold its place and
  // are overwritten below.
  out.append(kFrameHeaderSize, '\0');
  out.push_back('[');
  std::size_t taken = 0;
  while (sent_ < records_.size() && taken < max_records) {
    const QueuedRecord& record = records_[sent_];
    const std::size_t payload_so_far = out.size() - start - kFrameHeaderSize;
    // The first record is always taken, however large; each later one stops the frame when its
    // payload plus the envelope estimate and one more byte would pass `max_payload`.
    if (taken > 0 &&
        payload_so_far + record.payload_json.size() + kEnvelopeBytes + 1 > max_payload) {
      break;
    }
    if (taken > 0) out.push_back(',');
    append_message(out, record);
    ++sent_;
    ++taken;
  }
  out.push_back(']');
  const auto header = frame_header(out.size() - start - kFrameHeaderSize);
  out.replace(start, kFrameHeaderSize, header.data(), header.size());
  return taken;
}

// Answers must come in sending order; any other sequence number, or an answer with nothing in
// flight, leaves the buffer unchanged.
RecordBuffer::Answer RecordBuffer::answer(std::uint64_t seq_number) {
  if (sent_ == 0 || records_.front().seq_number != seq_number) return Answer::Unexpected;
  bytes_ -= cost(records_.front());
  records_.pop_front();
  --sent_;
  return Answer::Matched;
}

void append_message(std::string& out, const QueuedRecord& record) {
  out.append("{\"timestamp\":");
  append_decimal(out, record.timestamp_ms);
  out.append(",\"seq_number\":");
  append_decimal(out, record.seq_number);
  out.append(",\"payload\":");
  out.append(record.payload_json);
  out.push_back('}');
}

}  // namespace tally::client
