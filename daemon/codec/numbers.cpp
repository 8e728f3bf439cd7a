// Number conversions of the JSON codec: text to double, double to shortest text.
#include "codec/numbers.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fast_float/fast_float.h>

namespace tally::numbers {

// fast_float: libc++ has no floating-point std::from_chars.
double to_double(std::string_view number) {
  double value = 0;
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
  char sci[kDoubleBound];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold any double in scientific form
  // sci: [-]d[.ddd]e(+|-)XX
  const char* q = sci;
  if (*q == '-') {
    *p_++ = '-';
    ++q;
  }
  const char* e = static_cast<const char*>(std::memchr(q, 'e', static_cast<std::size_t>(end - q)));
  if (e == nullptr) {  // inf/nan: never read from JSON
    raw("null");
    return p_;
  }
  char digits[20];
  int ndigits = 0;
  for (const char* d = q; d < e; ++d) {
    if (*d != '.') digits[ndigits++] = *d;
  }
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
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
