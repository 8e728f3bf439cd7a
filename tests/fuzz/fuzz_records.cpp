// Fuzzes the typed JSON reader: the first byte picks the record, the rest is the
// text. Whatever reads must write back to text that reads to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/records.h"

namespace {

template <typename T>
void round_trip(std::string_view text) {
  auto first = tally::read_json<T>(text);
  if (!first) {
    if (first.error().line == 0 || first.error().column == 0) std::abort();
    return;
  }
  std::string written = tally::write_json(*first);
  auto second = tally::read_json<T>(written);
  if (!second || !(*second == *first)) std::abort();
  if (tally::write_json(*second) != written) std::abort();
  (void)tally::render(*first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0:
      round_trip<tally::InitFrame>(text);
      break;
    case 1:
      round_trip<tally::ClientMessages>(text);
      break;
    case 2:
      round_trip<tally::ClientPayload>(text);
      break;
    case 3:
      round_trip<tally::FilterFrame>(text);
      break;
    case 4:
      round_trip<tally::FilterAck>(text);
      break;
    case 5:
      round_trip<tally::MessageAck>(text);
      break;
    case 6:
      round_trip<tally::ClientMessage>(text);
      break;
  }
  return 0;
}
