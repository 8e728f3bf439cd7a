// bench_e2e's hand-written client.
#include "raw_client.h"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/io.h"

namespace tally::bench {

bool write_all(int fd, std::string_view bytes) {
  return tally::send_all(tally::FdView(fd), bytes).has_value();
}

// Loops over partial reads and retries on EINTR; end of stream or any other error returns false
// with `out` possibly part filled.
bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Type byte 1, then the length in four bytes, most significant first: 300 bytes of JSON give 01 00
// 00 01 2C.
std::string frame_of(std::string_view json) {
  std::string frame(5, '\0');
  frame[0] = 1;
  auto length = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(length >> (24 - 8 * i));
  frame.append(json);
  return frame;
}

bool read_frame(int fd, std::string& payload) {
  unsigned char header[5];
  if (!read_exact(fd, reinterpret_cast<char*>(header), 5) || header[0] != 1) return false;
  // Big-endian, the order frame_of writes.
  std::uint32_t length = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                         (std::uint32_t{header[3]} << 8) | header[4];
  // Lengths over 16 MiB are refused before the resize.
  if (length > (1u << 24)) return false;
  payload.resize(length);
  return read_exact(fd, payload.data(), length);
}

bool identify(int fd, const std::string& source) {
  std::string payload;
  // Both replies go into the same string and are not checked beyond being well-formed frames.
  return write_all(fd, frame_of("{\"source\":\"" + source + "\"}")) && read_frame(fd, payload) &&
         read_frame(fd, payload);
}

std::string payload_json(std::uint64_t seq, int client) {
  return fmt::format(
      R"({{"Name":"radio.signal","DI1":"client-{}",)"
      R"("DI2":"cell \"A\" – Zürich","LI1":{},"LI4":443,"LI5":-97.25,"LI7":true,"SI1":3,)"
      R"("TI1":-12,"RI6":40,"RI15":[[1,2,3],[4,5,6]],"OI1":[0.5,1.5,2.5],"HI1":{}}})",
      client, seq, seq * 7);
}

std::string message_json(std::uint64_t seq, int client) {
  // Timestamp is a fixed base plus seq.
  return fmt::format(R"({{"timestamp":{},"seq_number":{},"payload":{}}})", 1700000000000 + seq, seq,
                     payload_json(seq, client));
}

}  // namespace tally::bench
