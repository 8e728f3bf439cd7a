// JSON number text to values and doubles to their shortest JSON text. Internal to the codec.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tally::numbers {

// Bytes that write_double may write: -1.7976931348623157e308 and the like.
inline constexpr std::size_t kDoubleBound = 32;

// An integer that fits 64 bits, as sign and magnitude.
struct Integer {
  bool negative;
  std::uint64_t magnitude;
};

// `number` is valid JSON number text. True, with `out` set, for an integer without
// fraction or exponent whose magnitude fits 64 bits (and -2^63 at most when negative);
// false for every other number, which reads as a double.
// One pass over the digits, nine at a time in 32 bits: on ARMv7 a 64-bit step is
// several instructions and 64-bit division is a library call.
[[gnu::always_inline]] inline bool read_integer(std::string_view number, Integer& out) {
  const char* p = number.data();
  const char* end = p + number.size();
  bool minus = p != end && *p == '-';
  if (minus) ++p;
  const char* first = p;
  std::uint64_t magnitude = 0;
  while (p != end) {
    // A chunk of up to 9 digits fits 32 bits.
    std::uint32_t chunk = 0;
    std::uint32_t scale = 1;
    const char* chunk_end = end - p > 9 ? p + 9 : end;
    for (; p != chunk_end; ++p) {
      auto digit = static_cast<std::uint32_t>(static_cast<unsigned char>(*p) - '0');
      if (digit > 9) break;
      chunk = chunk * 10 + digit;
      scale *= 10;
    }
    magnitude = magnitude * scale + chunk;
    if (p != chunk_end) break;
  }
  if (p != end) return false;  // a fraction or an exponent follows
  // 20 digits at most, without leading zeros: JSON allows none before another digit.
  constexpr std::string_view kMaxUint64 = "18446744073709551615";
  auto count = static_cast<std::size_t>(end - first);
  if (count > kMaxUint64.size()) return false;
  if (count == kMaxUint64.size() && std::string_view(first, count) > kMaxUint64) return false;
  constexpr std::uint64_t kMinInt64Magnitude = std::uint64_t{1} << 63;
  if (minus && magnitude > kMinInt64Magnitude) return false;  // beyond 64 bits: a double
  out = Integer{minus && magnitude != 0, magnitude};
  return true;
}

// Correctly rounded; an out-of-range value becomes 0 or infinity as strtod gives it.
double to_double(std::string_view number);

// Writes `value` at `out` (room for kDoubleBound bytes) in the shortest form that
// reads back to the same value, with a fractional digit for whole numbers: 1.0, 0.1,
// 2.5e-7, 1.0e16. Returns the end of what was written.
char* write_double(char* out, double value);

}  // namespace tally::numbers
