// The codec's shortcuts against their references: integers and decimals read in one
// pass against std::from_chars and strtod, text checked as UTF-8 once before parsing
// against the reader's own check of each string, 64-bit integers written in 32-bit
// pieces against std::to_string.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "codec/numbers.h"
#include "codec/records.h"

namespace tally {
namespace {

struct IntegerCase {
  const char* text;
  bool integer;  // read as a 64-bit integer; false: a double
  bool negative;
  std::uint64_t magnitude;
};

const IntegerCase kIntegerCases[] = {
    {"0", true, false, 0},
    {"-0", true, false, 0},
    {"7", true, false, 7},
    {"-90", true, true, 90},
    {"123456789", true, false, 123456789},     // one 9-digit chunk
    {"1234567890", true, false, 1234567890},   // a second chunk of one digit
    {"4294967296", true, false, 4294967296u},  // beyond 32 bits
    {"999999999999999999", true, false, 999999999999999999u},
    {"1234567890123456789", true, false, 1234567890123456789u},
    {"18446744073709551615", true, false, 18446744073709551615u},
    {"-9223372036854775808", true, true, 9223372036854775808u},
    {"18446744073709551616", false, false, 0},
    {"99999999999999999999", false, false, 0},
    {"100000000000000000000", false, false, 0},
    {"-9223372036854775809", false, false, 0},
    {"-18446744073709551615", false, false, 0},
    {"1.5", false, false, 0},
    {"10.0", false, false, 0},
    {"1e5", false, false, 0},
    {"1E5", false, false, 0},
    {"-2e-3", false, false, 0},
    {"123456789012e1", false, false, 0},
};

TEST(ReadInteger, Table) {
  for (const IntegerCase& c : kIntegerCases) {
    SCOPED_TRACE(c.text);
    numbers::Integer value{true, 12345};
    ASSERT_EQ(numbers::read_integer(c.text, value), c.integer);
    if (c.integer) {
      EXPECT_EQ(value.negative, c.negative);
      EXPECT_EQ(value.magnitude, c.magnitude);
    }
  }
}

// Bit for bit what the C library's correctly rounded strtod gives.
void expect_as_strtod(const std::string& text) {
  SCOPED_TRACE(text);
  double expected = std::strtod(text.c_str(), nullptr);
  double read = numbers::to_double(text);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(expected))
      << read << " vs " << expected;
}

TEST(ToDouble, EdgesOfTheExactRangeAsStrtod) {
  const char* cases[] = {
      "0.0",
      "-0.0",
      "0e0",
      "-0e-5",
      "0e400",
      "0.1",
      "0.2",
      "0.3",
      "-97.25",
      "48.137154",
      "1e22",
      "1e23",
      "1e-22",
      "1e-23",
      "123e20",
      "123e21",
      "5e-324",
      "2.4e-324",
      "1e-400",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1e308",
      "1e309",
      "9007199254740992",
      "9007199254740993",
      "9007199254740992.0",
      "9007199254740993.0",
      "900719925474099.3",
      "90071992547409.93e1",
      "1234567890123456789e-5",
      "12345678901234567890e-5",
      "0.000000000000000000000000001",
      "1000000000000000000000000e-24",
      "0.30000000000000004",
      "2.2250738585072011e-308",
      "4.9406564584124654e-324",
      "1e0000000000000000000000000000000001",
      "1e-0000000000000000000000000000000001",
      "123.456e+7",
      "1E+2",
      "3.0e-0",
  };
  for (const char* text : cases) expect_as_strtod(text);
}

// Decimals of every length and exponent near the exact range, from a fixed seed.
TEST(ToDouble, GeneratedDecimalsAsStrtod) {
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text = next(3) == 0 ? "-" : "";
    std::size_t whole = 1 + next(20);
    text += static_cast<char>('1' + next(9));
    for (std::size_t d = 1; d < whole; ++d) text += static_cast<char>('0' + next(10));
    if (next(2) == 0) {
      text += '.';
      std::size_t fraction = 1 + next(20);
      for (std::size_t d = 0; d < fraction; ++d) text += static_cast<char>('0' + next(10));
    }
    if (next(2) == 0) {
      text += next(2) == 0 ? 'e' : 'E';
      text += next(2) == 0 ? "-" : "";
      text += std::to_string(next(40));
    }
    expect_as_strtod(text);
  }
}

TEST(WriteUnsigned, AsToString) {
  std::vector<std::uint64_t> values{0,
                                    9,
                                    10,
                                    9999,
                                    10000,
                                    4294967295u,
                                    4294967296u,
                                    18446744073709551615u,
                                    12345678901234567890u,
                                    10000000000000000000u,
                                    42949672960000u,
                                    1709622489000u};
  for (std::uint64_t power = 1; power <= 10000000000000000000u / 10; power *= 10) {
    values.push_back(power * 10 - 1);
    values.push_back(power * 10);
    values.push_back(power * 10 + 1);
  }
  for (std::uint64_t bits = 1; bits < 64; ++bits) values.push_back((std::uint64_t{1} << bits) - 1);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    values.push_back(state >> (i % 64));
  }
  for (std::uint64_t value : values) {
    char digits[24];
    std::string written(digits, numbers::write_unsigned(digits, value));
    EXPECT_EQ(written, std::to_string(value));
  }
}

// Sign, significant digits and the decimal exponent of the first one, from JSON
// number text: "-0.00012" and "-1.2e-4" both give {true, "12", -4}.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
  bool operator==(const Decimal&) const = default;
};

Decimal decimal_of(std::string_view text) {
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  int written_exponent = 0;
  if (auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    written_exponent = std::stoi(std::string(text.substr(e + 1)));
    text = text.substr(0, e);
  }
  int point = static_cast<int>(text.find('.'));
  if (point < 0) point = static_cast<int>(text.size());
  int position = 0;  // digits before the point seen so far, minus one
  for (char c : text) {
    if (c == '.') continue;
    if (d.digits.empty() && c == '0') {
      ++position;
      continue;
    }
    if (d.digits.empty()) d.exponent = point - 1 - position + written_exponent;
    d.digits += c;
    ++position;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Every written double has the digits of std::to_chars's shortest form and reads back.
void expect_shortest(double value) {
  SCOPED_TRACE(value);
  char reference[64];
  char* end =
      std::to_chars(reference, reference + sizeof reference, value, std::chars_format::scientific)
          .ptr;
  char written[numbers::kDoubleBound];
  char* written_end = numbers::write_double(written, value);
  std::string_view text(written, static_cast<std::size_t>(written_end - written));
  EXPECT_EQ(decimal_of(text), decimal_of(std::string_view(reference, end - reference))) << text;
  EXPECT_EQ(std::strtod(std::string(text).c_str(), nullptr), value) << text;
}

TEST(WriteDouble, ShortestDigitsAsToChars) {
  std::uint64_t state = 0xD1B54A32D192ED03ull;
  auto next = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  std::vector<double> values{0.1,
                             0.2,
                             0.3,
                             48.137154,
                             519.5,
                             -97.25,
                             2.5e-7,
                             1e15,
                             1e16,
                             1125899906842623.0,
                             1125899906842624.0,
                             4503599627370495.0,
                             9007199254740991.0,
                             0.30000000000000004,
                             5e-324,
                             1e-5,
                             123e-20,
                             1.7976931348623157e308,
                             299792458.0,
                             1.0 / 3.0,
                             2.0 / 3.0};
  for (int e = -60; e <= 60; ++e) {
    double power = std::ldexp(1.0, e);
    values.insert(values.end(), {power, std::nextafter(power, 0.0), std::nextafter(power, 1e300)});
  }
  for (int i = 0; i < 30000; ++i) {
    // Decimals of 1 to 17 digits at scales around the fast range, as clients send.
    std::string text = std::to_string(1 + next(9));
    for (std::uint64_t d = next(17); d > 0; --d) text += static_cast<char>('0' + next(10));
    text += "e" + std::to_string(static_cast<int>(next(40)) - 25);
    double decimal = std::strtod(text.c_str(), nullptr);
    values.push_back(decimal);
    values.push_back(std::nextafter(decimal, 0.0));
    // And any finite double.
    std::uint64_t bits = state;
    double any = std::bit_cast<double>(bits);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (double value : values) {
    expect_shortest(value);
    expect_shortest(-value);
  }
}

TEST(CheckUtf8, FaultsAfterAsciiRunsOfEveryLength) {
  for (std::size_t run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const std::string ascii(run, 'a');
    EXPECT_TRUE(is_utf8(ascii + "\xc3\xa9" + ascii + "\xe2\x82\xac" + ascii));
    auto bad = check_utf8(ascii + "\xc3\xa9" + ascii + "\xff" + ascii);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->valid_up_to, 2 * run + 2);
    EXPECT_EQ(bad->error_len, 1u);
    auto cut = check_utf8(ascii + "\xe2\x82");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->valid_up_to, run);
    EXPECT_EQ(cut->error_len, 0u);
  }
}

// Forms that decode to a code point but are not UTF-8: each is refused at its first
// byte, after ASCII runs of every length, and the reader refuses them too.
TEST(CheckUtf8, OverlongSurrogateAndTooLargeFormsAreRefused) {
  struct Case {
    std::string bytes;
    std::size_t error_len;
  };
  const Case cases[] = {
      {"\xc0\x80", 1},          // U+0000 in two bytes
      {"\xc1\xbf", 1},          // U+007F in two bytes
      {"\xe0\x9f\xbf", 1},      // U+07FF in three bytes
      {"\xf0\x8f\xbf\xbf", 1},  // U+FFFF in four bytes
      {"\xed\xa0\x80", 1},      // U+D800, a surrogate
      {"\xf4\x90\x80\x80", 1},  // U+110000
      {"\xf5\x80\x80\x80", 1},
  };
  for (const Case& c : cases) {
    for (std::size_t run = 0; run < 17; ++run) {
      SCOPED_TRACE(::testing::PrintToString(c.bytes) + " after " + std::to_string(run));
      const std::string ascii(run, 'a');
      auto bad = check_utf8(ascii + c.bytes + ascii);
      ASSERT_TRUE(bad);
      EXPECT_EQ(bad->valid_up_to, run);
      EXPECT_EQ(bad->error_len, c.error_len);
      auto read = read_json<InitFrame>("{\"source\":\"" + ascii + c.bytes + "\"}");
      ASSERT_FALSE(read);
      EXPECT_EQ(render(read.error()),
                "Invalid encoding in string at line 1 column " + std::to_string(12 + run));
    }
  }
}

// The escape of a lone low surrogate is refused wherever it stands among ASCII runs,
// also before eight or more ASCII characters that a word-at-a-time skip would pass.
TEST(ReaderEncoding, LoneLowSurrogateEscapeAmongAsciiRuns) {
  for (std::size_t before : {0u, 1u, 7u, 8u, 9u, 16u}) {
    for (std::size_t after : {0u, 7u, 8u, 9u, 16u, 24u}) {
      SCOPED_TRACE(std::to_string(before) + " before, " + std::to_string(after) + " after");
      const std::string text =
          "{\"source\":\"" + std::string(before, 'a') + "\\udc00" + std::string(after, 'b') + "\"}";
      auto read = read_json<InitFrame>(text);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().what, "lone surrogate in hex escape");
    }
  }
  auto pair = read_json<InitFrame>("{\"source\":\"\\ud83d\\ude00bbbbbbbb\"}");
  ASSERT_TRUE(pair) << render(pair.error());
  EXPECT_EQ(pair->source,
            "\xf0\x9f\x98\x80"
            "bbbbbbbb");
}

// Text that is not UTF-8 throughout is read with the reader's own check of each
// string: the same error and column, wherever the fault stands after ASCII.
TEST(ReaderEncoding, FaultsReportedWhereTheyStand) {
  for (std::size_t run : {0u, 1u, 7u, 8u, 9u, 16u}) {
    const std::string ascii(run, 'a');
    const std::string column_of_fault = std::to_string(12 + run);
    const std::string cases[] = {ascii + "\xc3\x28", ascii + "\xe2\x82", ascii + "\xed\xa0\x80"};
    for (const std::string& value : cases) {
      SCOPED_TRACE(value);
      auto r = read_json<InitFrame>("{\"source\":\"" + value + "\"}");
      ASSERT_FALSE(r);
      EXPECT_EQ(render(r.error()),
                "Invalid encoding in string at line 1 column " + column_of_fault);
    }
    auto late = read_json<InitFrame>("{\"source\":\"" + ascii + "\xc3\xa9" + ascii + "\xff\"}");
    ASSERT_FALSE(late);
    EXPECT_EQ(render(late.error()),
              "Invalid encoding in string at line 1 column " + std::to_string(14 + 2 * run));
  }
  struct Case {
    std::string text;
    std::string message;
  };
  const Case outside[] = {
      {"{\"source\":\"a\",\xff}", "Missing a name for object member at line 1 column 15"},
      {"{\"source\":\"a\"}\xff", "trailing characters at line 1 column 15"},
      {"{\"source\":\"a\",\"\xc3\x28\":1}", "Invalid encoding in string at line 1 column 16"},
  };
  for (const Case& c : outside) {
    auto r = read_json<InitFrame>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(render(r.error()), c.message);
  }
  auto text = read_json<InitFrame>("{\"source\":\"B\xc3\xa4nd \xe2\x9c\x93 \xf0\x9f\x98\x80\"}");
  ASSERT_TRUE(text) << render(text.error());
  EXPECT_EQ(text->source, "B\xc3\xa4nd \xe2\x9c\x93 \xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace tally
