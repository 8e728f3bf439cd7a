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
[[gnu::always_inline]] inline bool read_integer(std::string_view number, Integer& out) {
  bool minus = !number.empty() && number.front() == '-';
  std::string_view digits = minus ? number.substr(1) : number;
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr std::uint64_t kMinInt64Magnitude = std::uint64_t{1} << 63;
    if (error == std::errc{} && end == digits.data() + digits.size() &&
        (!minus || magnitude <= kMinInt64Magnitude)) {
      out = Integer{minus && magnitude != 0, magnitude};
      return true;
    }
    // Beyond 64 bits: a floating-point number, as the reader reports one.
  }
  return false;
}

// Correctly rounded; an out-of-range value becomes 0 or infinity as strtod gives it.
double to_double(std::string_view number);

// Writes `value` at `out` (room for kDoubleBound bytes) in the shortest form that
// reads back to the same value, with a fractional digit for whole numbers: 1.0, 0.1,
// 2.5e-7, 1.0e16. Returns the end of what was written.
char* write_double(char* out, double value);

}  // namespace tally::numbers
