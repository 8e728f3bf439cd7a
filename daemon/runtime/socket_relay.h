// Collector relay: keeps a TCP connection to the collector on 127.0.0.1, hands it to
// the queue manager as a SocketRelay and brings the collector's filters to every actor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "runtime/current_filter.h"
#include "runtime/guarded.h"

namespace tally {

class MessageBroker;  // runtime/broker.h
using SharedBroker = Shared<MessageBroker>;

// One connection to the collector: the stream and references to the current filter
// and the broker. Dropping it closes its descriptor.
class SocketRelay {
 public:
  SocketRelay(UniqueFd stream, CurrentFilter current_filter, SharedBroker broker);
  SocketRelay(SocketRelay&&) noexcept = default;
  SocketRelay& operator=(SocketRelay&&) noexcept = default;

  // A copy holding a duplicate descriptor of the same connection (close-on-exec) and
  // new references; fails with the error number of the duplication.
  Result<SocketRelay, int> try_clone() const;

  FdView stream() const { return FdView(stream_); }
  const CurrentFilter& current_filter() const { return current_filter_; }
  const SharedBroker& broker() const { return broker_; }

 private:
  UniqueFd stream_;
  CurrentFilter current_filter_;
  SharedBroker broker_;
};

// "SocketRelay stream:TcpStream { addr: 127.0.0.1:40312, peer: 127.0.0.1:7000, fd: 9 }"
std::string render(const SocketRelay& relay);

inline constexpr std::uint64_t kMaxRetryDelaySeconds = 10;
inline constexpr std::size_t kFilterReaderSize = 8192;
// Longest filter line kept; a longer one is invalid. A filter is three integers, so
// this leaves room for generous whitespace while a collector cannot grow our memory.
inline constexpr std::size_t kMaxFilterLine = 64 * 1024;

// The wait after a failed connection attempt, from the previous one: 1 -> 2 -> 4 -> 8 -> 10 -> 10.
std::uint64_t next_retry_delay(std::uint64_t delay_s);

struct FilterLine {
  std::string bytes;
  bool too_long = false;  // more than kMaxFilterLine bytes came without a terminator
};

// Bytes of one connection received beyond the lines taken so far, kept from one
// filter line to the next: a collector may write several lines at once, and the
// line feed of a CR LF pair may come in a later read than its carriage return.
struct FilterLineBuffer {
  std::string received;
  std::size_t start = 0;    // received[start..] is not taken yet
  std::size_t scanned = 0;  // bytes after `start` known to hold no terminator
  bool after_cr = false;    // the last line ended at a CR: a LF next is its partner
};

// Takes the next line out of `buffer`: the bytes up to a line feed or carriage return
// (dropped; CR LF is one terminator, also when its two bytes arrive apart). nullopt
// while the bytes held end inside a line of at most kMaxFilterLine bytes. A longer
// line comes back cut to kMaxFilterLine bytes with `too_long`, and the buffer is
// emptied: the connection is of no further use.
std::optional<FilterLine> take_filter_line(FilterLineBuffer& buffer);
// At the end of the stream: whatever the buffer holds is the last line; it is emptied.
FilterLine take_last_filter_line(FilterLineBuffer& buffer);

// The next filter line of `stream`: a line already in `buffer`, else what reads of at
// most kFilterReaderSize bytes complete. The end of the stream or a read error ends
// the line (an interrupted read is repeated).
FilterLine read_filter_line(FdView stream, FilterLineBuffer& buffer);

// Connects a TCP stream to 127.0.0.1:`port` (close-on-exec); an error number on failure.
Result<UniqueFd, int> connect_collector(std::uint16_t port);

// Thread body of "socket relay": runs until the process ends, or returns after writing
// a diagnostic to standard error when the queue manager cannot be reached.
void run_socket_relay(std::uint64_t retry_delay_s, CurrentFilter current_filter,
                      SharedBroker broker, std::uint16_t port);

}  // namespace tally
