// Frame codec: the frame decoder, and reading and writing single frames on a
// connected stream socket through the base byte loops.
#include "codec/frame.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/io.h"
#include "base/utf8.h"

namespace tally {
namespace {

// Function pointer that receives a text line for each frame that fails to decode; null turns
// tracing off. Stored with release and loaded with acquire, so a sink installed on one thread is
// seen whole by decoding threads.
std::atomic<FrameTraceSink> g_trace_sink{nullptr};

// Payloads above this size grow as their bytes arrive, so memory follows what the
// peer has actually sent rather than what its header announced.
constexpr std::size_t kUpfrontPayload = kFrameBytesPerConnection;

// Code 0 marks the error as not coming from the OS: render() checks this to choose the "Custom"
// form and omit the errno.
IoError custom_error(IoErrorKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

const char* kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other:
      return "Other";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
  }
  // Reached only for a value outside the enumerators, such as one produced by casting an integer.
  return "Other";
}

}  // namespace

IoError IoError::from_errno(int code) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      kind = IoErrorKind::WouldBlock;
      break;
    case EINTR:
      kind = IoErrorKind::Interrupted;
      break;
    case EPIPE:
      kind = IoErrorKind::BrokenPipe;
      break;
    case ECONNRESET:
      kind = IoErrorKind::ConnectionReset;
      break;
    default:
      break;
  }
  // The message comes from strerror; errno values without a mapping still keep their code and text
  // under kind Other.
  return IoError{kind, code, std::strerror(code)};
}

FrameError FrameError::from_io(IoError error) {
  FrameError e;
  e.kind = Kind::Io;
  e.io = std::move(error);
  return e;
}

FrameError FrameError::invalid_frame_type(std::uint8_t type) {
  FrameError e;
  e.kind = Kind::InvalidFrameType;
  e.frame_type = type;
  return e;
}

FrameError FrameError::from_json(std::string message) {
  FrameError e;
  e.kind = Kind::Json;
  e.json = std::move(message);
  return e;
}

std::string render(const FrameError& error) {
  switch (error.kind) {
    case FrameError::Kind::Io: {
      std::string text;
      if (error.io.code != 0) {
        // OS errors look like Io(Os { code: 104, kind: ConnectionReset, message: "..." }), with
        // the message quoted as a JSON string.
        text = "Io(Os { code: " + std::to_string(error.io.code) +
               ", kind: " + kind_name(error.io.kind) + ", message: ";
        append_json_string(text, error.io.message);
      } else {
        text = std::string("Io(Custom { kind: ") + kind_name(error.io.kind) + ", error: ";
        append_json_string(text, error.io.message);
      }
      text += " })";
      return text;
    }
    case FrameError::Kind::InvalidFrameType:
      return "InvalidFrameType(" + std::to_string(error.frame_type) + ")";
    case FrameError::Kind::Json: {
      std::string text = "Json(";
      append_json_string(text, error.json);
      text += ')';
      return text;
    }
  }
  return "FrameError";
}

Frame Frame::from_text(std::string_view json) {
  Frame frame;
  frame.payload.assign(json.data(), json.size());
  return frame;
}

// One type byte, then the length as four big-endian bytes; a length of 300 gives {type, 0, 0, 1,
// 0x2C}. Only the low 32 bits of `length` are kept.
std::array<char, kFrameHeaderSize> frame_header(std::size_t length, std::uint8_t type) {
  return {static_cast<char>(type), static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};  // big-endian
}

void FrameDecoder::reset() {
  stage_ = Stage::Type;
  have_ = 0;
  length_ = 0;
  // Swapping with an empty string releases the capacity, which clear() would keep.
  std::string().swap(payload_);  // a dropped partial frame gives its memory back
  lease_.reset();
}

void FrameDecoder::grant(ByteLease lease) {
  // A lease that arrives in any other stage is dropped, so a grant after reset() or after the
  // payload stage has begun changes nothing.
  if (stage_ != Stage::Room) return;
  lease_ = std::move(lease);
  stage_ = Stage::Payload;
}

FrameError FrameDecoder::end_of_stream() const {
  // End of stream between frames reports frame type 0; end of stream inside a header or payload
  // reports a truncated read.
  if (stage_ == Stage::Type) return FrameError::invalid_frame_type(0);
  return FrameError::from_io(
      custom_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
}

Result<std::span<char>, FrameError> FrameDecoder::buffer() {
  auto* header = reinterpret_cast<char*>(header_);
  switch (stage_) {
    case Stage::Type:
      // Header spans end exactly at the header's boundary, so a socket read never takes bytes of
      // the next frame.
      return std::span<char>(header, 1);
    case Stage::Length:
      return std::span<char>(header + 1 + have_, 4 - have_);
    case Stage::Room:
      if (ByteLease lease = budget_->try_take(lease_bytes())) {
        grant(std::move(lease));
        break;
      }
      // State stays at Room, so a later call tries the budget again with the same frame.
      return fail(FrameError::from_io(
          custom_error(IoErrorKind::WouldBlock,
                       "a frame of " + std::to_string(length_) + " bytes waits for memory")));
    case Stage::Payload:
      break;
  }
  // The buffer grows only once the bytes received fill it. Above kUpfrontPayload the size goes
  // kUpfrontPayload, then doubles, and is capped at length_; while the payload is filling, each
  // call returns just the unfilled tail.
  if (have_ == payload_.size()) {
    // Payloads above kUpfrontPayload grow as their bytes arrive, so memory follows
    // what the peer has actually sent rather than what its header announced.
    std::size_t size =
        length_ <= kUpfrontPayload
            ? length_
            : std::min<std::size_t>(length_, std::max(kUpfrontPayload, payload_.size() * 2));
    try {
      // The last step leaves room for the zero bytes that the JSON reader appends when
      // it parses the payload where it lies, so that costs no copy.
      if (size == length_) payload_.reserve(size + kJsonParsePadding);
      payload_.resize(size);
    } catch (const std::bad_alloc&) {
      // The partial frame is dropped; the stream is then positioned inside the payload, so the
      // caller cannot resume reading it.
      reset();
      return fail(FrameError::from_io(
          custom_error(IoErrorKind::OutOfMemory,
                       "memory allocation of " + std::to_string(size) + " bytes failed")));
    }
  }
  return std::span<char>(payload_.data() + have_, payload_.size() - have_);
}

Result<std::optional<Frame>, FrameError> FrameDecoder::commit(std::size_t count) {
  have_ += count;
  switch (stage_) {
    case Stage::Type:
      // A zero-byte commit in the type stage produces nothing.
      if (have_ == 0) return std::optional<Frame>();
      if (header_[0] != kJsonFrameType) {
        // The type is copied first because reset() puts the decoder back to its start.
        std::uint8_t type = header_[0];
        reset();
        return fail(FrameError::invalid_frame_type(type));
      }
      stage_ = Stage::Length;
      have_ = 0;
      return std::optional<Frame>();
    case Stage::Length:
      if (have_ < 4) return std::optional<Frame>();
      length_ = (std::uint32_t{header_[1]} << 24) | (std::uint32_t{header_[2]} << 16) |
                (std::uint32_t{header_[3]} << 8) | std::uint32_t{header_[4]};
      if (length_ > kMaxFrameLength) {
        // The length is copied before reset() zeroes length_, so the message reports the value the
        // peer announced.
        std::uint32_t length = length_;
        reset();
        return fail(FrameError::from_io(custom_error(
            IoErrorKind::InvalidData, "frame length " + std::to_string(length) +
                                          " exceeds the maximum of " +
                                          std::to_string(kMaxFrameLength) + " bytes")));
      }
      // The budget is consulted only for frames longer than the per-connection allowance; with no
      // budget every frame goes straight to Payload.
      stage_ =
          budget_ != nullptr && length_ > kFrameBytesPerConnection ? Stage::Room : Stage::Payload;
      // From here have_ counts payload bytes, not length bytes.
      have_ = 0;
      // A zero-length frame finishes at once with an empty payload and never enters the payload
      // stage.
      if (length_ > 0) return std::optional<Frame>();
      break;
    case Stage::Room:
      return std::optional<Frame>();  // nothing is read before the lease
    case Stage::Payload:
      if (have_ < length_) return std::optional<Frame>();
      break;
  }
  Frame frame;
  frame.type = kJsonFrameType;
  // The frame takes the payload and any lease, so the memory stays charged until the frame is
  // destroyed.
  frame.payload = std::move(payload_);
  frame.lease = std::move(lease_);
  // A moved-from string has unspecified contents, so it is emptied explicitly before the next
  // frame.
  payload_ = std::string();
  stage_ = Stage::Type;
  have_ = 0;
  length_ = 0;
  return std::optional<Frame>(std::move(frame));
}

// Consumed bytes are removed from the caller's view, and a complete frame stops the loop, so any
// bytes after it stay in `bytes` for the next call. When buffer() fails, including the WouldBlock
// from a missing lease, the pending bytes are not consumed.
Result<std::optional<Frame>, FrameError> FrameDecoder::feed(std::string_view& bytes) {
  while (!bytes.empty()) {
    auto space = buffer();
    if (!space) return fail(std::move(space).error());
    std::size_t count = std::min(space->size(), bytes.size());
    std::memcpy(space->data(), bytes.data(), count);
    bytes.remove_prefix(count);
    auto step = commit(count);
    if (!step || step->has_value()) return step;
  }
  return std::optional<Frame>();
}

Result<Frame, FrameError> try_read_frame(FdView stream, FrameDecoder& decoder) {
  for (;;) {
    auto space = decoder.buffer();
    if (!space) return fail(std::move(space).error());
    // Each read is bounded by the decoder's span, so it stops at the current frame's boundary.
    auto received = receive_some(stream, space->data(), space->size());
    // A timeout keeps the partial frame for the next call.
    if (!received) return fail(FrameError::from_io(IoError::from_errno(received.error())));
    // A zero-byte read is the peer closing; the decoder is reset so it can be reused.
    if (*received == 0) {
      FrameError error = decoder.end_of_stream();
      decoder.reset();
      return fail(std::move(error));
    }
    auto step = decoder.commit(*received);
    if (!step) return fail(std::move(step).error());
    if (step->has_value()) return std::move(**step);
  }
}

Result<Frame, FrameError> try_read_frame(FdView stream) {
  // A fresh decoder: on a timeout the partial frame is lost along with it.
  FrameDecoder decoder;
  return try_read_frame(stream, decoder);
}

namespace {

FrameError send_error(int code) {
  // kWriteZero is a code from send_all for a write that made no progress, not an errno.
  if (code == kWriteZero) {
    return FrameError::from_io(
        custom_error(IoErrorKind::WriteZero, "failed to write whole buffer"));
  }
  return FrameError::from_io(IoError::from_errno(code));
}

}  // namespace

Result<void, FrameError> write_frame(Frame frame, FdView stream) {
  // Moving into a local means the payload and lease are released when this returns, on success or
  // failure.
  const Frame consumed = std::move(frame);  // released on every return path
  const auto header = frame_header(consumed.payload.size(), consumed.type);
  // The header and payload are sent as two pieces of one send_all call, with no concatenated copy.
  auto sent = send_all(stream, {std::string_view(header.data(), header.size()), consumed.payload});
  if (!sent) return fail(send_error(sent.error()));
  return {};
}

// `frames` must already hold complete encoded frames; the bytes are sent unchanged.
Result<void, FrameError> write_frames(FdView stream, std::string_view frames) {
  auto sent = send_all(stream, frames);
  if (!sent) return fail(send_error(sent.error()));
  return {};
}

std::string_view render_payload(std::string_view payload) {
  // The returned view refers to the caller's payload when that is valid UTF-8, so it must not
  // outlive it.
  return is_utf8(payload) ? payload : std::string_view("Invalid utf8");
}

void set_frame_trace_sink(FrameTraceSink sink) {
  g_trace_sink.store(sink, std::memory_order_release);
}

namespace {

FrameError decode_error(const Frame& frame, const JsonError& error) {
  // The message is rendered once and used both in the trace line and in the returned error.
  std::string message = render(error);
  if (FrameTraceSink sink = g_trace_sink.load(std::memory_order_acquire)) {
    std::string line = "deserialize() failed: payload is ";
    line += render_payload(frame.payload);
    line += " : ";
    line += message;
    sink(line);
  }
  return FrameError::from_json(std::move(message));
}

}  // namespace

Result<void, FrameError> check_messages(const Frame& frame) {
  if (frame.type != kJsonFrameType) return fail(FrameError::invalid_frame_type(frame.type));
  // Every message is parsed and dropped: the callback accepts each one, so the whole list is
  // checked without being built.
  auto error = read_each_message(frame.payload, [](ClientMessage&) { return true; });
  if (error) return fail(decode_error(frame, *error));
  return {};
}

template <typename T>
Result<T, FrameError> deserialize(const Frame& frame) {
  // Non-JSON frames are rejected before any parsing.
  if (frame.type != kJsonFrameType) return fail(FrameError::invalid_frame_type(frame.type));
  JsonResult<T> record = read_json<T>(frame.payload);
  if (record) return std::move(record).value();
  return fail(decode_error(frame, record.error()));
}

// The template is defined only here, so these are the only record types other files can
// deserialize.
template Result<InitFrame, FrameError> deserialize<InitFrame>(const Frame&);
template Result<FilterAck, FrameError> deserialize<FilterAck>(const Frame&);
template Result<ClientMessages, FrameError> deserialize<ClientMessages>(const Frame&);
template Result<ClientMessage, FrameError> deserialize<ClientMessage>(const Frame&);
template Result<ClientPayload, FrameError> deserialize<ClientPayload>(const Frame&);
template Result<FilterFrame, FrameError> deserialize<FilterFrame>(const Frame&);
template Result<MessageAck, FrameError> deserialize<MessageAck>(const Frame&);

}  // namespace tally
