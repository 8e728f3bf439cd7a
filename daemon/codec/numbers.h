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

// Writes the decimal digits of `value` at `out` (room for 20 bytes); returns their end.
// Where registers are 32 bits wide a 64-bit division is a library call of about a
// hundred instructions, and std::to_chars makes one for every two digits: there the
// value is cut into groups of four digits by long division in 16-bit pieces, each a
// 32-bit division by a constant, which compiles to a multiplication.
inline char* write_unsigned(char* out, std::uint64_t value) {
  if constexpr (sizeof(std::size_t) >= sizeof(std::uint64_t)) {
    return std::to_chars(out, out + 20, value).ptr;
  } else {
    std::uint32_t groups[4];  // below 10000 each, last one first
    int count = 0;
    while ((value >> 32) != 0) {
      std::uint64_t quotient = 0;
      std::uint32_t remainder = 0;
      for (int shift = 48; shift >= 0; shift -= 16) {
        std::uint32_t piece =
            (remainder << 16) | static_cast<std::uint32_t>((value >> shift) & 0xffff);
        std::uint32_t digit = piece / 10000;  // below 2^16: piece < 10000 * 2^16
        remainder = piece - digit * 10000;
        quotient = (quotient << 16) | digit;
      }
      groups[count++] = remainder;
      value = quotient;
    }
    out = std::to_chars(out, out + 10, static_cast<std::uint32_t>(value)).ptr;
    while (count > 0) {
      std::uint32_t group = groups[--count];
      out[0] = static_cast<char>('0' + group / 1000);
      out[1] = static_cast<char>('0' + group / 100 % 10);
      out[2] = static_cast<char>('0' + group / 10 % 10);
      out[3] = static_cast<char>('0' + group % 10);
      out += 4;
    }
    return out;
  }
}

// Correctly rounded; an out-of-range value becomes 0 or infinity as strtod gives it.
double to_double(std::string_view number);

// Writes `value` at `out` (room for kDoubleBound bytes) in the shortest form that
// reads back to the same value, with a fractional digit for whole numbers: 1.0, 0.1,
// 2.5e-7, 1.0e16. Returns the end of what was written.
char* write_double(char* out, double value);

}  // namespace tally::numbers
