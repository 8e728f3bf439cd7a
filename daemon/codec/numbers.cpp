// Number conversions of the JSON codec: text to double, double to shortest text.
#include "codec/numbers.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fast_float/fast_float.h>

namespace tally::numbers {

namespace {

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPower = 22;
constexpr std::uint64_t kMaxExactMantissa = std::uint64_t{1} << 53;

// A value below 2^53 as a double, exactly. On ARMv7 a 64-bit integer conversion is
// a library call that works in integer registers; two 32-bit halves convert in VFP.
inline double exact_double(std::uint64_t value) {
  auto high = static_cast<std::uint32_t>(value >> 32);
  auto low = static_cast<std::uint32_t>(value);
  if (high == 0) return static_cast<double>(low);
  return static_cast<double>(high) * 4294967296.0 + static_cast<double>(low);
}

// Clinger's fast path: with at most 19 significant digits whose value stays below
// 2^53 and a decimal exponent within +-22, both the digits and the power of ten are
// exact doubles and one rounded multiplication or division gives the correctly
// rounded value. False for any other valid JSON number.
bool exact_decimal(std::string_view number, double& out) {
  const char* p = number.data();
  const char* end = p + number.size();
  bool minus = p != end && *p == '-';
  if (minus) ++p;
  std::uint32_t head = 0;  // the first 9 significant digits, in 32 bits
  std::uint64_t mantissa = 0;
  int significant = 0;  // digits from the first non-zero one
  int exponent = 0;     // of the last digit taken
  auto take = [&](unsigned digit) {
    if (significant == 0 && digit == 0) return;
    if (significant < 9) {
      head = head * 10 + digit;
    } else {
      if (significant == 9) mantissa = head;
      mantissa = mantissa * 10 + digit;
    }
    ++significant;
  };
  for (; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p)
    take(static_cast<unsigned>(*p - '0'));
  if (p != end && *p == '.') {
    for (++p; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p) {
      take(static_cast<unsigned>(*p - '0'));
      --exponent;
    }
  }
  if (significant <= 9) mantissa = head;
  if (significant > 19 || mantissa > kMaxExactMantissa) return false;
  if (p != end) {  // e or E, an optional sign, digits
    ++p;
    bool negative_exponent = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    int written = 0;
    for (; p != end; ++p) {
      written = written * 10 + (*p - '0');
      if (written > 1000) return false;  // far beyond the exact range
    }
    exponent += negative_exponent ? -written : written;
  }
  double value = exact_double(mantissa);
  if (mantissa != 0) {
    if (exponent < -kMaxExactPower || exponent > kMaxExactPower) return false;
    value = exponent < 0 ? value / kExactPowers[-exponent] : value * kExactPowers[exponent];
  }
  out = minus ? -value : value;
  return true;
}

// The shortest decimal that reads back as `value` (positive, finite), as `mantissa`
// times 10 to the power -`scale`, for values whose shortest form has at most 17
// digits after the point and stays below 2^50 as an integer; false for others.
// At each scale from 0 up, the decimals of that many fractional digits that read back
// as `value` are the integers near value * 10^scale: below 2^50 the product is off by
// at most 1/8 and those integers span at most 1/2, so there is at most one, within
// 5/8 of the product. With both factors exact, one rounded division tells whether it
// reads back. The first scale that has one gives the shortest form, and as the only
// one of its length it is the one std::to_chars gives.
// Libraries compute this with 64-bit multiplications and divisions, which ARMv7 does
// in many instructions or library calls; this takes a few double operations a digit.
bool short_decimal(double value, std::uint64_t& mantissa, int& scale) {
  constexpr double kTwoTo52 = 4503599627370496.0;  // adding and subtracting it rounds to an integer
  constexpr double kTwoTo50 = 1125899906842624.0;
  constexpr int kMaxScale = 17;
  for (int k = 0; k <= kMaxScale; ++k) {
    double power = kExactPowers[k];
    double scaled = value * power;
    if (!(scaled < kTwoTo50)) return false;
    double nearest = (scaled + kTwoTo52) - kTwoTo52;
    double candidate = nearest;
    bool reads_back = candidate > 0 && candidate / power == value;
    double off = scaled - nearest;
    if (!reads_back && (off > 0.375 || off < -0.375)) {
      candidate = off > 0 ? nearest + 1 : nearest - 1;
      reads_back = candidate > 0 && candidate / power == value;
    }
    if (reads_back) {
      // An integer below 2^50 + 1 to 64 bits in 32-bit halves (see exact_double).
      auto high = static_cast<std::uint32_t>(candidate * (1.0 / 4294967296.0));
      auto low = static_cast<std::uint32_t>(candidate - static_cast<double>(high) * 4294967296.0);
      mantissa = (std::uint64_t{high} << 32) | low;
      scale = k;
      return true;
    }
  }
  return false;
}

}  // namespace

// fast_float: libc++ has no floating-point std::from_chars.
double to_double(std::string_view number) {
  double value = 0;
  if (exact_decimal(number, value)) return value;
  auto [end, error] = fast_float::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc{} && end == number.data() + number.size()) return value;
  std::string terminated(number);
  return std::strtod(terminated.c_str(), nullptr);
}

// Shortest round-trip digits from std::to_chars, laid out as 1.0, 0.1, 123.45,
// 0.00012, 2.5e-7, 1.0e16: plain notation while the decimal point falls within 16
// digits of the first one and no more than 4 zeros follow it, else scientific without
// '+' or leading exponent zeros. Whole numbers keep one fractional digit.
char* write_double(char* out, double value) {
  char* p_ = out;
  auto raw = [&](std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  };
  char digits[20];
  int ndigits = 0;
  int exponent = 0;  // of the first digit
  double magnitude = value < 0 ? -value : value;
  std::uint64_t mantissa = 0;
  int scale = 0;
  if (magnitude != 0 && short_decimal(magnitude, mantissa, scale)) {
    if (value < 0) *p_++ = '-';
    char* digits_end = write_unsigned(digits, mantissa);
    ndigits = static_cast<int>(digits_end - digits);
    exponent = ndigits - 1 - scale;
    while (ndigits > 1 && digits[ndigits - 1] == '0') --ndigits;  // only when scale is 0
  } else {
    char sci[kDoubleBound];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    (void)ec;  // 32 bytes hold any double in scientific form
    // sci: [-]d[.ddd]e(+|-)XX
    const char* q = sci;
    if (*q == '-') {
      *p_++ = '-';
      ++q;
    }
    const char* e =
        static_cast<const char*>(std::memchr(q, 'e', static_cast<std::size_t>(end - q)));
    if (e == nullptr) {  // inf/nan: never read from JSON
      raw("null");
      return p_;
    }
    for (const char* d = q; d < e; ++d) {
      if (*d != '.') digits[ndigits++] = *d;
    }
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  }
  int point = exponent + 1;  // the decimal point follows this many digits
  auto digit_run = [&](int from, int count) {
    raw(std::string_view(digits + from, static_cast<std::size_t>(count)));
  };
  auto zeros = [&](int count) {
    std::memset(p_, '0', static_cast<std::size_t>(count));
    p_ += count;
  };

  if (ndigits == 1 && digits[0] == '0') {
    raw("0.0");
  } else if (point > 0 && point <= 16) {
    if (ndigits <= point) {
      digit_run(0, ndigits);
      zeros(point - ndigits);
      raw(".0");
    } else {
      digit_run(0, point);
      *p_++ = '.';
      digit_run(point, ndigits - point);
    }
  } else if (point <= 0 && point > -5) {
    raw("0.");
    zeros(-point);
    digit_run(0, ndigits);
  } else {
    *p_++ = digits[0];
    if (ndigits > 1) {
      *p_++ = '.';
      digit_run(1, ndigits - 1);
    } else if (point > 0) {
      raw(".0");  // a whole number keeps a fractional digit
    }
    *p_++ = 'e';
    p_ = std::to_chars(p_, p_ + 8, point - 1).ptr;
  }
  return p_;
}

}  // namespace tally::numbers
