// Fuzzes the relay's filter-line splitter: the stream is cut into reads at
// input-chosen places, and the lines must be the same as when the whole stream is
// split at once, however it was cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/filter_lines.h"

namespace {

// The lines of `stream` split at once, up to the first invalid one, and the last
// line that its end gives.
std::vector<tally::FilterLine> reference(std::string_view stream) {
  std::vector<tally::FilterLine> lines;
  std::size_t at = 0;
  bool after_cr = false;
  for (;;) {
    if (after_cr && at < stream.size() && stream[at] == '\n') ++at;
    std::size_t end = stream.find_first_of("\n\r", at);
    std::size_t length = (end == std::string_view::npos ? stream.size() : end) - at;
    if (length > tally::kMaxFilterLine) {
      lines.push_back({std::string(stream.substr(at, tally::kMaxFilterLine)), true});
      return lines;
    }
    lines.push_back({std::string(stream.substr(at, length)), false});
    if (end == std::string_view::npos) return lines;
    after_cr = stream[end] == '\r';
    at = end + 1;
  }
}

bool same(const tally::FilterLine& a, const tally::FilterLine& b) {
  return a.bytes == b.bytes && a.too_long == b.too_long;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the reads (1 to 256 bytes).
  const std::size_t piece = 1 + data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<tally::FilterLine> expected = reference(stream);

  tally::FilterLineBuffer buffer;
  std::size_t taken = 0;
  std::string_view rest = stream;
  while (!rest.empty()) {
    // As the reader does: the lines taken make room before the next read.
    buffer.received.erase(0, buffer.start);
    buffer.start = 0;
    buffer.received.append(rest.substr(0, piece));
    rest.remove_prefix(std::min(piece, rest.size()));
    while (auto line = tally::take_filter_line(buffer)) {
      if (taken == expected.size() || !same(*line, expected[taken])) std::abort();
      ++taken;
      if (line->too_long) return 0;  // the relay drops the connection here
    }
    // Without a whole line, what the buffer holds is part of one within the bound.
    if (buffer.received.size() - buffer.start > tally::kMaxFilterLine) std::abort();
  }
  tally::FilterLine last = tally::take_last_filter_line(buffer);
  if (taken + 1 != expected.size() || !same(last, expected[taken])) std::abort();
  return 0;
}
