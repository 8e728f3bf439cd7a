// The collector's filter lines: split out of the bytes of its connection, one line a
// filter, with a bound on what a line may hold.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/fd.h"

namespace tally {

inline constexpr std::size_t kFilterReaderSize = 8192;
// Longest filter line kept; a longer one is invalid. A filter is three integers, so
// this leaves room for generous whitespace while a collector cannot grow our memory.
inline constexpr std::size_t kMaxFilterLine = 64 * 1024;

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

}  // namespace tally
