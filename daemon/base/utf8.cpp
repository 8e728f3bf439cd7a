// UTF-8 checks for bytes that arrive from files and sockets.
#include "base/utf8.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace tally {
namespace {

// Length of the well-formed sequence at `at`, or -n where n bytes form the
// longest invalid prefix (at least 1), or 0 when the text ends inside a sequence.
int sequence_length(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  int length;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return 0;
    std::uint8_t next = byte(at + i);
    bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    if (!fits) return -i;
  }
  return length;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Mostly ASCII: 8 bytes at a step while none has the top bit set.
    while (bytes.size() - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      std::uint64_t high = word & 0x8080808080808080ull;
      if (high != 0) {
        // Little-endian: the lowest set bit is the first non-ASCII byte. In 32-bit
        // halves: a 64-bit count is a library call on ARMv7.
        if constexpr (std::endian::native == std::endian::little) {
          auto low_half = static_cast<std::uint32_t>(high);
          at += low_half != 0
                    ? static_cast<std::size_t>(std::countr_zero(low_half)) / 8
                    : 4 + static_cast<std::size_t>(
                              std::countr_zero(static_cast<std::uint32_t>(high >> 32))) / 8;
        }
        break;
      }
      at += 8;
    }
    if (at == bytes.size()) break;
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    int length = sequence_length(bytes, at);
    if (length <= 0) return Utf8Error{at, static_cast<std::size_t>(-length)};
    at += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

std::string render(const Utf8Error& error) {
  if (error.error_len == 0) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error.error_len,
                     error.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    int length = sequence_length(bytes, at);
    if (length > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      text.append(kReplacement);
      // A truncated sequence at the end is one replacement for the rest.
      at = length == 0 ? bytes.size() : at + static_cast<std::size_t>(-length);
    }
  }
  return text;
}

}  // namespace tally
