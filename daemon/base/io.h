// The daemon's socket byte loops: one receive call that survives signals, and one
// send loop that writes everything it is given.
//
//   auto got = receive_some(fd, buffer, size);   // bytes, 0 at the end of the stream
//   auto sent = send_all(fd, {header, payload}); // whole, gathered, no SIGPIPE
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace tally {

// Error number reported by send_all when a send call accepted no byte ("failed to
// write whole buffer"); never an operating-system error number.
inline constexpr int kWriteZero = 0;

// One receive of up to `size` bytes (flags as for recv). A call interrupted by a
// signal (also by a stop and continue of the process) is repeated. Returns the count
// received, 0 when the peer has closed, or the error number (EAGAIN: the receive
// timeout expired).
Result<std::size_t, int> receive_some(FdView fd, void* buffer, std::size_t size, int flags = 0);

// Sends every byte of `parts`, in order, gathered into as few calls as the socket
// takes: interrupted calls are repeated and partial writes go on with the rest. Never
// raises SIGPIPE. Returns the error number of the failed call, or kWriteZero when a
// call accepted no byte; bytes before the failure may have been sent.
Result<void, int> send_all(FdView fd, std::initializer_list<std::string_view> parts);
inline Result<void, int> send_all(FdView fd, std::string_view bytes) {
  return send_all(fd, {bytes});
}

}  // namespace tally
