// The daemon's socket byte loops.
#include "base/io.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace tally {

// Only EINTR repeats the call; a return of 0 is passed on as the end of the stream.
Result<std::size_t, int> receive_some(FdView fd, void* buffer, std::size_t size, int flags) {
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, size, flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno);
  }
}

namespace {

// Sends `count` pieces whole; `pieces` is used up on the way.
Result<void, int> send_gathered(FdView fd, iovec* next, std::size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd.get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A call that accepted no byte is reported as kWriteZero instead of being retried forever.
    if (n == 0) return fail(kWriteZero);
    auto written = static_cast<std::size_t>(n);
    // Drops the pieces written whole and trims the first partly written one; for example, with
    // pieces of 10 and 20 bytes and n = 15, the first is dropped and the second starts 5 bytes in
    // with 15 left.
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return {};
}

}  // namespace

Result<void, int> send_all(FdView fd, std::initializer_list<std::string_view> parts) {
  constexpr std::size_t kGathered = 4;  // pieces per call; callers pass two or three
  iovec pieces[kGathered];
  std::size_t count = 0;
  for (std::string_view part : parts) {
    // Empty parts are skipped; once four pieces are gathered they are sent before the next part is
    // added, so any number of parts fits the fixed array.
    if (part.empty()) continue;
    if (count == kGathered) {
      if (auto sent = send_gathered(fd, pieces, count); !sent) return sent;
      count = 0;
    }
    pieces[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  return send_gathered(fd, pieces, count);
}

}  // namespace tally
