// The "socket relay" thread: keeps a TCP connection to the collector on 127.0.0.1,
// hands it to the queue manager and brings the collector's filters to every actor.
#pragma once

#include <cstdint>

#include "base/fd.h"
#include "base/result.h"
#include "runtime/current_filter.h"
#include "runtime/socket_relay.h"

namespace tally {

inline constexpr std::uint64_t kMaxRetryDelaySeconds = 10;
// The wait after a failed connection attempt, from the previous one: 1 -> 2 -> 4 -> 8 -> 10 -> 10.
std::uint64_t next_retry_delay(std::uint64_t delay_s);

// Connects a TCP stream to 127.0.0.1:`port` (close-on-exec); an error number on failure.
Result<UniqueFd, int> connect_collector(std::uint16_t port);

// Thread body of "socket relay": runs until the process ends, or returns after writing
// a diagnostic to standard error when the queue manager cannot be reached.
void run_socket_relay(std::uint64_t retry_delay_s, CurrentFilter current_filter,
                      SharedBroker broker, std::uint16_t port);

}  // namespace tally
