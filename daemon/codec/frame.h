// Frames on the client socket: type byte 1, 4-byte big-endian length, JSON payload.
//
//   Result<Frame, FrameError> f = try_read_frame(stream);   // one frame, blocking
//   Result<void, FrameError> w = write_frame(std::move(frame), stream);
//   Frame::from_json(record), Frame::from_text(kReadyNotice)
//   Result<T, FrameError> r = deserialize<T>(frame);   // T: InitFrame, FilterAck,
//                                                      // ClientMessages, ...
//   f.error().is_would_block(): the receive timeout expired, no frame.
//   fmt "{}" with a FrameError gives Io(...), InvalidFrameType(0) or Json("...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "codec/fd.h"
#include "codec/records.h"
#include "codec/result.h"

namespace tally {

inline constexpr std::uint8_t kJsonFrameType = 1;
inline constexpr std::size_t kFrameHeaderSize = 5;
// Longest payload accepted by try_read_frame: 16 MiB holds a batch of several thousand
// fully populated ClientMessage records (about 2 KiB each). A longer announced length
// is refused with an Io error of kind InvalidData before any payload memory is taken.
inline constexpr std::uint32_t kMaxFrameLength = 16u * 1024u * 1024u;

// A decoded frame. Owns its payload bytes.
struct Frame {
  std::uint8_t type = kJsonFrameType;
  std::string payload;  // raw bytes, exactly `length` of them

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
  Interrupted,  // EINTR on the type byte receive
  BrokenPipe,   // EPIPE: the peer has gone
  ConnectionReset,
  UnexpectedEof,  // the peer closed inside a frame: "failed to fill whole buffer"
  WriteZero,      // a write accepted no byte: "failed to write whole buffer"
  InvalidData,    // announced length above kMaxFrameLength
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

// Reads exactly one frame. A peer that closed between frames gives
// InvalidFrameType(0); the stream's receive timeout gives Io WouldBlock. Bytes read
// before a failure are not given back.
Result<Frame, FrameError> try_read_frame(FdView stream);

// Writes header and payload (one gathered send, repeated after partial writes and
// EINTR). Consumes the frame. Never raises SIGPIPE.
Result<void, FrameError> write_frame(Frame frame, FdView stream);

// Decodes a type-1 frame's payload as one T. On failure returns Json with the reader's
// message and passes "deserialize() failed: payload is <text> : <message>" to the
// trace sink, if one is installed.
template <typename T>
Result<T, FrameError> deserialize(const Frame& frame);

// Payload bytes as text for log lines: the bytes if valid UTF-8, else "Invalid utf8".
std::string_view payload_text(std::string_view payload);

// Receiver of the trace lines of this codec (log target tally_daemon::frame). Trace is
// below debug and normally off: with no sink installed (the default) nothing is
// formatted. The sink must be safe to call from any thread.
using FrameTraceSink = void (*)(std::string_view message);
void set_frame_trace_sink(FrameTraceSink sink);

}  // namespace tally

template <>
struct fmt::formatter<tally::FrameError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const tally::FrameError& error, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", tally::render(error));
  }
};
