// Collector relay: keeps a TCP connection to the collector on 127.0.0.1, hands it to
// the queue manager and brings the collector's filters to every actor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fd.h"
#include "runtime/broker.h"

namespace tally {

inline constexpr std::uint64_t kMaxRetryDelaySeconds = 10;
inline constexpr std::size_t kFilterReaderSize = 8192;
// Longest filter line kept; a longer one is invalid. A filter is three integers, so
// this leaves room for generous whitespace while a collector cannot grow our memory.
inline constexpr std::size_t kMaxFilterLine = 64 * 1024;

// The wait after a failed connection attempt, from the previous one: 1 -> 2 -> 4 -> 8 -> 10 -> 10.
std::uint64_t next_retry_delay(std::uint64_t delay_s);

// One filter line: bytes up to a line feed or carriage return (dropped), the end of
// the stream or a read error, read through a fresh kFilterReaderSize-byte buffer whose
// bytes beyond the terminator are discarded with it. `too_long` when more than
// kMaxFilterLine bytes came without a terminator (reading stops there).
struct FilterLine {
  std::string bytes;
  bool too_long = false;
};
FilterLine read_filter_line(FdView stream);

// Connects a TCP stream to 127.0.0.1:`port` (close-on-exec); an error number on failure.
Result<UniqueFd, int> connect_collector(std::uint16_t port);

// Thread body of "socket relay": runs until the process ends, or returns after writing
// a diagnostic to standard error when the queue manager cannot be reached.
void run_socket_relay(std::uint64_t retry_delay_s, CurrentFilter current_filter,
                      SharedBroker broker, std::uint16_t port);

}  // namespace tally
