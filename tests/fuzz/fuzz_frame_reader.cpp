// Fuzzes the frame reader over a socketpair, then decodes every frame it yields as
// each record a client can send.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  tally::UniqueFd reader(fds[0]);
  tally::UniqueFd writer(fds[1]);
  int buffer = 1 << 20;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(writer.get(), data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;  // the rest does not fit: read what is there
    done += static_cast<std::size_t>(n);
  }
  writer.reset();  // the reader sees the end of the stream after the bytes

  for (;;) {
    auto frame = tally::try_read_frame(reader);
    if (!frame) break;
    if (frame->type != tally::kJsonFrameType) std::abort();
    (void)tally::deserialize<tally::InitFrame>(*frame);
    (void)tally::deserialize<tally::FilterAck>(*frame);
    (void)tally::deserialize<tally::ClientMessages>(*frame);
  }
  return 0;
}
