// The client's record buffer: bounds, frames as the codec writes them, answers in
// order, and records in flight sent again after a lost connection.
#include "record_buffer.h"

#include <gtest/gtest.h>

#include "codec/frame.h"

namespace {

using tally::client::QueuedRecord;
using tally::client::RecordBuffer;

// Same time value as codec_frame gives each message (1700000000000 plus seq), so a frame built
// from these records can be compared byte for byte.
QueuedRecord record(std::uint64_t seq, std::string payload_json = R"({"Name":"a","DT":"x"})") {
  return QueuedRecord{seq, 1700000000000 + seq, std::move(payload_json)};
}

// The frame the codec writes for these records.
std::string codec_frame(std::initializer_list<std::uint64_t> seqs) {
  tally::ClientMessages messages;
  for (std::uint64_t seq : seqs) {
    tally::ClientPayload payload;
    payload.Name = "a";
    payload.DT = "x";
    // ClientMessage takes the time before the sequence number, the reverse of QueuedRecord.
    messages.push_back(tally::ClientMessage{1700000000000 + seq, seq, payload});
  }
  std::string frame;
  tally::append_frame(frame, messages);
  return frame;
}

TEST(RecordBuffer, BoundsByCountAndBytes) {
  RecordBuffer by_count(2, 1 << 20);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    auto r = record(seq);
    EXPECT_EQ(by_count.push(r), seq <= 2 ? RecordBuffer::Push::Queued : RecordBuffer::Push::Full);
  }
  auto refused = record(3);
  // One record's cost is its payload capacity plus the fixed overhead, so a bound of 2 * one
  // admits exactly two such records and refuses the third as Full.
  const std::size_t one = refused.payload_json.capacity() + RecordBuffer::kRecordOverhead;
  RecordBuffer by_bytes(100, 2 * one);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    auto r = record(seq);
    EXPECT_EQ(by_bytes.push(r), seq <= 2 ? RecordBuffer::Push::Queued : RecordBuffer::Push::Full);
  }
  auto huge = record(4, std::string(3 * one, 'x'));
  // A record larger than the whole byte bound is TooLarge, not Full, and push leaves its payload
  // with the caller.
  EXPECT_EQ(by_bytes.push(huge), RecordBuffer::Push::TooLarge);
  EXPECT_EQ(huge.payload_json.size(), 3 * one);  // left to the caller
}

TEST(RecordBuffer, FramesAreWhatTheCodecWrites) {
  RecordBuffer buffer(10, 1 << 20);
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    auto r = record(seq);
    ASSERT_EQ(buffer.push(r), RecordBuffer::Push::Queued);
  }
  std::string out;
  // take_frame takes at most the given count of unsent records; the second call gets the remaining
  // two, the third finds none unsent.
  EXPECT_EQ(buffer.take_frame(out, 3, tally::kMaxFrameLength), 3u);
  EXPECT_EQ(out, codec_frame({1, 2, 3}));
  out.clear();
  EXPECT_EQ(buffer.take_frame(out, 3, tally::kMaxFrameLength), 2u);
  EXPECT_EQ(out, codec_frame({4, 5}));
  EXPECT_EQ(buffer.take_frame(out, 3, tally::kMaxFrameLength), 0u);
  // The payload bound cuts a frame, though never below one record.
  out.clear();
  // With no answers yet, rewind makes all five unsent again, so a payload bound of 1 still yields
  // record 1 alone.
  buffer.rewind();
  EXPECT_EQ(buffer.take_frame(out, 5, 1), 1u);
  EXPECT_EQ(out, codec_frame({1}));
}

TEST(RecordBuffer, AnswersInOrderAndResendAfterRewind) {
  RecordBuffer buffer(10, 1 << 20);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) {
    auto r = record(seq);
    ASSERT_EQ(buffer.push(r), RecordBuffer::Push::Queued);
  }
  std::string out;
  ASSERT_EQ(buffer.take_frame(out, 3, tally::kMaxFrameLength), 3u);
  // Answers must match the oldest record in flight; seq 4 is queued but not yet taken into a
  // frame.
  EXPECT_EQ(buffer.answer(2), RecordBuffer::Answer::Unexpected);  // 1 is the oldest
  EXPECT_EQ(buffer.answer(1), RecordBuffer::Answer::Matched);
  EXPECT_EQ(buffer.answer(4), RecordBuffer::Answer::Unexpected);  // not sent yet
  EXPECT_EQ(buffer.in_flight(), 2u);
  buffer.rewind();  // the connection ended with 2 and 3 unanswered
  EXPECT_EQ(buffer.in_flight(), 0u);
  // Rewind returns 2 and 3 ahead of the never-sent 4, so the resent frame keeps the original
  // order.
  EXPECT_EQ(buffer.unsent(), 3u);
  out.clear();
  ASSERT_EQ(buffer.take_frame(out, 10, tally::kMaxFrameLength), 3u);
  EXPECT_EQ(out, codec_frame({2, 3, 4}));
  for (std::uint64_t seq = 2; seq <= 4; ++seq) {
    EXPECT_EQ(buffer.answer(seq), RecordBuffer::Answer::Matched);
  }
  // Matched records leave the buffer and give back their bytes.
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.bytes(), 0u);
}

}  // namespace
