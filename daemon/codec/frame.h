// Frames on the client socket: type byte 1, 4-byte big-endian length, JSON payload.
//
//   Result<Frame, FrameError> f = try_read_frame(stream);   // one frame, blocking
//   try_read_frame(stream, decoder)   // the same, keeping a partial frame across timeouts
//   Result<void, FrameError> w = write_frame(std::move(frame), stream);
//   append_frame(buffer, record)      // the bytes write_frame would send, for gathering
//   Frame::from_json(record), Frame::from_text(kReadyNotice)
//   Result<T, FrameError> r = deserialize<T>(frame);   // T: InitFrame, FilterAck,
//                                                      // ClientMessages, ...
//   f.error().is_would_block(): the receive timeout expired, no frame.
//   fmt "{}" with a FrameError gives Io(...), InvalidFrameType(0) or Json("...").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/byte_budget.h"
#include "base/fd.h"
#include "base/result.h"
#include "codec/records.h"

namespace tally {

inline constexpr std::uint8_t kJsonFrameType = 1;
inline constexpr std::size_t kFrameHeaderSize = 5;
// Longest payload accepted from a client: 4 MiB. It takes a batch of about 6,000
// realistic records (680 bytes each as JSON) or one record with a 2 MiB string, while
// a few clients sending at the bound still fit the few hundred MiB that a 32-bit
// handset leaves a system daemon: the decoded records of a frame take several times
// its bytes. A longer announced length is refused with an Io error of kind
// InvalidData before any payload memory is taken.
inline constexpr std::uint32_t kMaxFrameLength = 4u * 1024u * 1024u;
// Payloads up to this size are a connection's own; a longer one is read only once a
// decoder with a budget has taken kFrameLeaseFactor times its length from it.
inline constexpr std::uint32_t kFrameBytesPerConnection = 16u * 1024u;
// What a frame holds at most while it is handled, in multiples of its length: the
// payload, then the reader's copy of it or (for one record as long as the frame) the
// decoded record and its rendered text.
inline constexpr std::size_t kFrameLeaseFactor = 3;

// A decoded frame. Owns its payload bytes.
struct Frame {
  std::uint8_t type = kJsonFrameType;
  std::string payload;  // raw bytes, exactly `length` of them
  ByteLease lease;      // budget taken for a long payload (empty for short ones)

  // Compact JSON of a record in a type-1 frame (buffer starts at 128 bytes).
  template <typename T>
  static Frame from_json(const T& record) {
    Frame frame;
    frame.payload.reserve(128);
    append_json(frame.payload, record);
    return frame;
  }
  // Ready-made JSON text (copied) in a type-1 frame.
  static Frame from_text(std::string_view json);
};

enum class IoErrorKind : std::uint8_t {
  Other,        // any other operating-system error (see `code`)
  WouldBlock,   // EAGAIN/EWOULDBLOCK: the receive timeout expired
  Interrupted,  // EINTR (the byte loops repeat such calls; kept for rendering)
  BrokenPipe,   // EPIPE: the peer has gone
  ConnectionReset,
  UnexpectedEof,  // the peer closed inside a frame: "failed to fill whole buffer"
  WriteZero,      // a write accepted no byte: "failed to write whole buffer"
  InvalidData,    // announced length above kMaxFrameLength
  OutOfMemory,    // the payload buffer could not be allocated
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int code = 0;         // errno, 0 when the error does not come from the system
  std::string message;  // strerror text, or the fixed texts above

  static IoError from_errno(int code);
};

struct FrameError {
  enum class Kind : std::uint8_t { Io, InvalidFrameType, Json };
  Kind kind = Kind::Io;
  IoError io;                   // for Io
  std::uint8_t frame_type = 0;  // for InvalidFrameType: the received type byte
  std::string json;             // for Json: the JSON reader's message with line and column

  static FrameError from_io(IoError error);
  static FrameError invalid_frame_type(std::uint8_t type);
  static FrameError from_json(std::string message);

  bool is_would_block() const { return kind == Kind::Io && io.kind == IoErrorKind::WouldBlock; }
};

// Log-line rendering: Io(Os { code: 11, kind: WouldBlock, message: "..." }),
// Io(Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" }),
// InvalidFrameType(0), Json("missing field `source` at line 1 column 2").
std::string render(const FrameError& error);

// The frame layout as a pure function over bytes, with the partial frame kept between
// calls: a receive timeout or a signal between two pieces of a frame loses nothing.
// Errors are fatal for the stream (nothing after them is meant to be read); the
// decoder then starts over at a type byte.
class FrameDecoder {
 public:
  // Without a budget every announced length up to kMaxFrameLength is read at once.
  // With one, a payload longer than kFrameBytesPerConnection waits for its lease
  // (room_needed()) before a byte of it is taken from the stream.
  explicit FrameDecoder(ByteBudget* budget = nullptr) : budget_(budget) {}

  // Takes bytes from the front of `bytes`, never beyond the end of one frame. Returns
  // the frame they complete, nullopt when every byte was taken and more are needed, or
  // InvalidFrameType, Io InvalidData (length above kMaxFrameLength) or Io OutOfMemory.
  Result<std::optional<Frame>, FrameError> feed(std::string_view& bytes);

  // Zero-copy form for a receive loop: where the next bytes go (at most up to the end
  // of the current part, so a reader never takes bytes of the next frame), then
  // commit() with how many arrived there. buffer() fails with Io OutOfMemory when the
  // payload cannot grow (the partial frame is then dropped), and with Io WouldBlock
  // while the payload waits for its lease (nothing is dropped).
  Result<std::span<char>, FrameError> buffer();
  Result<std::optional<Frame>, FrameError> commit(std::size_t count);

  // The error that the end of the stream means here: InvalidFrameType(0) between
  // frames, Io UnexpectedEof "failed to fill whole buffer" inside one.
  FrameError end_of_stream() const;
  // True while part of a frame is held.
  bool in_frame() const { return stage_ != Stage::Type; }
  // Bytes to take from the budget before the payload can be read; 0 when none.
  std::size_t room_needed() const { return stage_ == Stage::Room ? lease_bytes() : 0; }
  // The lease taken for room_needed() bytes; the payload is read from now on.
  void grant(ByteLease lease);
  // Drops a partial frame.
  void reset();

 private:
  enum class Stage : std::uint8_t { Type, Length, Room, Payload };
  std::size_t lease_bytes() const { return kFrameLeaseFactor * length_; }

  ByteBudget* budget_;
  ByteLease lease_;
  Stage stage_ = Stage::Type;
  unsigned char header_[kFrameHeaderSize] = {};
  std::size_t have_ = 0;      // bytes of the current part received
  std::uint32_t length_ = 0;  // announced payload length
  std::string payload_;       // grows as the payload arrives
};

// Reads exactly one frame, keeping the bytes of a frame cut by the receive timeout
// in `decoder` for the next call. A peer that closed between frames gives
// InvalidFrameType(0), one that closed inside a frame Io UnexpectedEof; the receive
// timeout gives Io WouldBlock. Receives interrupted by a signal are repeated.
Result<Frame, FrameError> try_read_frame(FdView stream, FrameDecoder& decoder);
// The same with a decoder of its own: bytes read before a failure are not given back.
Result<Frame, FrameError> try_read_frame(FdView stream);

// Writes header and payload (one gathered send, repeated after partial writes and
// EINTR). Consumes the frame. Never raises SIGPIPE.
Result<void, FrameError> write_frame(Frame frame, FdView stream);

// Writes ready-made frames (from append_frame) whole, with write_frame's loop and errors.
Result<void, FrameError> write_frames(FdView stream, std::string_view frames);

// The five header bytes of a frame with `length` payload bytes.
std::array<char, kFrameHeaderSize> frame_header(std::size_t length,
                                                std::uint8_t type = kJsonFrameType);

// Appends one type-1 frame holding the compact JSON of `record` to `out`: the bytes
// that write_frame(Frame::from_json(record), ...) sends.
template <typename T>
void append_frame(std::string& out, const T& record) {
  const std::size_t start = out.size();
  out.append(kFrameHeaderSize, '\0');
  append_json(out, record);
  const auto header = frame_header(out.size() - start - kFrameHeaderSize);
  out.replace(start, kFrameHeaderSize, header.data(), header.size());
}

// Decodes a type-1 frame's payload as one T. On failure returns Json with the reader's
// message and passes "deserialize() failed: payload is <text> : <message>" to the
// trace sink, if one is installed.
template <typename T>
Result<T, FrameError> deserialize(const Frame& frame);

// A frame of messages handled without decoding all of it at once: check_messages()
// reads the whole payload as deserialize<ClientMessages> would, with the same error
// and trace line, keeping no record; then for_each_message() hands the records of a
// frame that passed to `each` (bool(ClientMessage&); false stops) one at a time,
// parsing the payload where it lies (the frame's payload is used up).
Result<void, FrameError> check_messages(const Frame& frame);
template <typename Each>
void for_each_message(Frame& frame, Each&& each) {
  (void)read_each_message_in_place(frame.payload, each);
}

// Payload bytes as text for log lines: the bytes if valid UTF-8, else "Invalid utf8".
std::string_view render_payload(std::string_view payload);

// Receiver of the trace lines of this codec (log target tally_daemon::frame). Trace is
// below debug and normally off: with no sink installed (the default) nothing is
// formatted. The sink must be safe to call from any thread.
using FrameTraceSink = void (*)(std::string_view message);
void set_frame_trace_sink(FrameTraceSink sink);

}  // namespace tally

template <>
struct fmt::formatter<tally::FrameError> : tally::detail::RenderFormatter<tally::FrameError> {};
