// Detached, named threads with an explicit stack size.
#pragma once

#include <cstddef>
#include <functional>

namespace tally {

// Stack of the long-lived service threads and of each connection's threads. The
// default (8 MiB of address space each) would exhaust a 32-bit process at a few
// hundred clients; the daemon's threads keep their large buffers on the heap.
// The relay and the queue manager get a little more for their read buffer and renderings.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSmallThreadStack = 512 * 1024;  // sanitizers enlarge frames
inline constexpr std::size_t kServiceThreadStack = 1024 * 1024;
#else
inline constexpr std::size_t kSmallThreadStack = 128 * 1024;
inline constexpr std::size_t kServiceThreadStack = 256 * 1024;
#endif

// Starts `body` on a new detached thread whose operating-system name is `name`
// (cut to 15 bytes; null or empty: unnamed). Returns 0, or the error number of
// the failed creation (the body is then not run).
int start_detached_thread(const char* name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace tally
