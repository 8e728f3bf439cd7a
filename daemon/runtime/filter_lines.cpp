// Splitting the collector's bytes into filter lines.
#include "runtime/filter_lines.h"

#include <string_view>
#include <utility>

#include "base/io.h"

namespace tally {

// Each call resumes where the last one stopped: `start` skips lines already taken and `scanned`
// skips bytes already searched. For example, "1 2 3\r" gives the line "1 2 3", advances `start` by
// 6 and sets `after_cr`. If the next read brings "\n4 5 6\n", that leading LF is dropped.
std::optional<FilterLine> take_filter_line(FilterLineBuffer& buffer) {
  std::string_view held = std::string_view(buffer.received).substr(buffer.start);
  // The flag stays set while nothing new is held, so a LF arriving in a later read is still paired
  // with its CR.
  if (buffer.after_cr && !held.empty()) {
    buffer.after_cr = false;
    if (held.front() == '\n') {
      held.remove_prefix(1);
      ++buffer.start;
    }
  }
  std::size_t end = held.find_first_of("\n\r", buffer.scanned);
  if (end == std::string_view::npos) {
    // A partial line within the bound waits for more bytes; only the new tail is searched next
    // time.
    if (held.size() <= kMaxFilterLine) {
      buffer.scanned = held.size();
      return std::nullopt;
    }
    end = held.size();
  }
  // A line of exactly kMaxFilterLine bytes with its terminator is still accepted.
  if (end > kMaxFilterLine) {
    FilterLine line{std::string(held.substr(0, kMaxFilterLine)), true};
    buffer = FilterLineBuffer{};
    return line;
  }
  FilterLine line{std::string(held.substr(0, end)), false};
  // `end` indexes a real terminator here, because the no-terminator case with more than the bound
  // already returned.
  buffer.after_cr = held[end] == '\r';
  // `start` counts in `received`, and the +1 drops the terminator.
  buffer.start += end + 1;
  buffer.scanned = 0;
  return line;
}

FilterLine take_last_filter_line(FilterLineBuffer& buffer) {
  std::string_view held = std::string_view(buffer.received).substr(buffer.start);
  // The remainder is cut like an unterminated line; `too_long` is set only past the bound.
  FilterLine line{std::string(held.substr(0, kMaxFilterLine)), held.size() > kMaxFilterLine};
  buffer = FilterLineBuffer{};
  return line;
}

FilterLine read_filter_line(FdView stream, FilterLineBuffer& buffer) {
  for (;;) {
    if (auto line = take_filter_line(buffer)) return std::move(*line);
    // The lines taken make room at the front before the next read.
    buffer.received.erase(0, buffer.start);
    buffer.start = 0;
    const std::size_t held = buffer.received.size();
    buffer.received.resize(held + kFilterReaderSize);
    auto got = receive_some(stream, buffer.received.data() + held, kFilterReaderSize);
    // A failed read leaves `got` empty, which counts as zero bytes.
    buffer.received.resize(held + (got ? *got : 0));
    // The end of the stream or a read error ends the line.
    if (!got || *got == 0) return take_last_filter_line(buffer);
  }
}

}  // namespace tally
