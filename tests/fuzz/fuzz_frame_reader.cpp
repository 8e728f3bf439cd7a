// Fuzzes the frame decoder over bytes cut into pieces at input-chosen places, then
// decodes every frame it yields as each record a client can send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is the stream; its length picks the pieces (1 to 257 bytes) that reads
  // of a socket would cut it into.
  const std::size_t piece = 1 + size % 257;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  tally::FrameDecoder decoder;
  while (!rest.empty()) {
    std::string_view bytes = rest.substr(0, piece);
    rest.remove_prefix(bytes.size());
    while (!bytes.empty()) {
      auto step = decoder.feed(bytes);
      if (!step) return 0;  // a framing error ends the stream
      if (!step->has_value()) continue;
      const tally::Frame& frame = **step;
      if (frame.type != tally::kJsonFrameType) std::abort();
      (void)tally::deserialize<tally::InitFrame>(frame);
      (void)tally::deserialize<tally::FilterAck>(frame);
      (void)tally::deserialize<tally::ClientMessages>(frame);
    }
  }
  tally::FrameError end = decoder.end_of_stream();
  if (decoder.in_frame() != (end.kind == tally::FrameError::Kind::Io)) std::abort();
  return 0;
}
