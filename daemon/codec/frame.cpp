// Frame codec: reading and writing single frames on a connected stream socket.
#include "codec/frame.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace tally {
namespace {

std::atomic<FrameTraceSink> g_trace_sink{nullptr};

// Payloads above this size grow as their bytes arrive, so memory follows what the
// peer has actually sent rather than what its header announced.
constexpr std::size_t kUpfrontPayload = 64 * 1024;

IoError custom_error(IoErrorKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

// Receives exactly `size` bytes, repeating after EINTR and short reads.
Result<void, IoError> receive_exact(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, buffer + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail(custom_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    } else if (errno != EINTR) {
      return fail(IoError::from_errno(errno));
    }
  }
  return {};
}

Result<void, IoError> receive_payload(int fd, std::string& payload, std::size_t length) {
  if (length <= kUpfrontPayload) {
    payload.resize(length);
    return receive_exact(fd, payload.data(), length);
  }
  std::size_t done = 0;
  while (done < length) {
    if (done == payload.size()) {
      payload.resize(std::min(length, std::max(kUpfrontPayload, payload.size() * 2)));
    }
    ssize_t n = ::recv(fd, payload.data() + done, payload.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail(custom_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    } else if (errno != EINTR) {
      return fail(IoError::from_errno(errno));
    }
  }
  return {};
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
  }
  return "Other";
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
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

Result<Frame, FrameError> try_read_frame(FdView stream) {
  std::uint8_t type = 0;
  ssize_t n = ::recv(stream.get(), &type, 1, 0);
  if (n < 0) return fail(FrameError::from_io(IoError::from_errno(errno)));
  if (type != kJsonFrameType) return fail(FrameError::invalid_frame_type(type));

  unsigned char header[4];
  if (auto r = receive_exact(stream.get(), reinterpret_cast<char*>(header), sizeof header); !r) {
    return fail(FrameError::from_io(std::move(r).error()));
  }
  std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > kMaxFrameLength) {
    return fail(FrameError::from_io(
        custom_error(IoErrorKind::InvalidData, "frame length " + std::to_string(length) +
                                                   " exceeds the maximum of " +
                                                   std::to_string(kMaxFrameLength) + " bytes")));
  }
  Frame frame;
  frame.type = type;
  if (auto r = receive_payload(stream.get(), frame.payload, length); !r) {
    return fail(FrameError::from_io(std::move(r).error()));
  }
  return frame;
}

Result<void, FrameError> write_frame(Frame frame, FdView stream) {
  const Frame consumed = std::move(frame);  // released on every return path
  const std::size_t length = consumed.payload.size();
  unsigned char header[kFrameHeaderSize] = {
      consumed.type,
      static_cast<unsigned char>(length >> 24),
      static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length),
  };
  iovec parts[2] = {
      {header, sizeof header},
      {const_cast<char*>(consumed.payload.data()), length},
  };
  iovec* part = parts;
  std::size_t count = length == 0 ? 1 : 2;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = part;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(stream.get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FrameError::from_io(IoError::from_errno(errno)));
    }
    if (n == 0) {
      return fail(FrameError::from_io(
          custom_error(IoErrorKind::WriteZero, "failed to write whole buffer")));
    }
    auto written = static_cast<std::size_t>(n);
    while (count > 0 && written >= part->iov_len) {
      written -= part->iov_len;
      ++part;
      --count;
    }
    if (count > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + written;
      part->iov_len -= written;
    }
  }
  return {};
}

std::string_view payload_text(std::string_view payload) {
  return valid_utf8(payload) ? payload : std::string_view("Invalid utf8");
}

void set_frame_trace_sink(FrameTraceSink sink) {
  g_trace_sink.store(sink, std::memory_order_release);
}

template <typename T>
Result<T, FrameError> deserialize(const Frame& frame) {
  if (frame.type != kJsonFrameType) return fail(FrameError::invalid_frame_type(frame.type));
  JsonResult<T> record = read_json<T>(frame.payload);
  if (record) return std::move(record).value();
  std::string message = record.error().message();
  if (FrameTraceSink sink = g_trace_sink.load(std::memory_order_acquire)) {
    std::string line = "deserialize() failed: payload is ";
    line += payload_text(frame.payload);
    line += " : ";
    line += message;
    sink(line);
  }
  return fail(FrameError::from_json(std::move(message)));
}

template Result<InitFrame, FrameError> deserialize<InitFrame>(const Frame&);
template Result<FilterAck, FrameError> deserialize<FilterAck>(const Frame&);
template Result<ClientMessages, FrameError> deserialize<ClientMessages>(const Frame&);
template Result<ClientMessage, FrameError> deserialize<ClientMessage>(const Frame&);
template Result<ClientPayload, FrameError> deserialize<ClientPayload>(const Frame&);
template Result<FilterFrame, FrameError> deserialize<FilterFrame>(const Frame&);
template Result<MessageAck, FrameError> deserialize<MessageAck>(const Frame&);

}  // namespace tally
