// Reading, writing, rendering and validation of the daemon's JSON records.
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "codec/records.h"

namespace tally {
namespace {

// Reads the text as a ClientPayload and returns "ok" or the rendered error, so a caller can search
// the message with find instead of checking the result type.
std::string error_of(std::string_view text) {
  auto r = read_json<ClientPayload>(text);
  return r ? std::string("ok") : render(r.error());
}

// ---------------------------------------------------------------------------
// Field kinds: each value is placed in a payload next to "Name" and read; accepted
// values must be written back as `written`, refused ones must report `error`.

struct FieldCase {
  // A ClientPayload key placed beside "Name"; the group comments in the table give the type each
  // key is expected to hold.
  const char* key;
  const char* value;
  // When set, this is the exact text expected after writing, which can differ from `value`: "-0"
  // comes back as "0", an integral f64 such as "3" as "3.0", and escapes are decoded and
  // re-encoded.
  const char* written;  // nullptr: refused
  const char* error;    // substring of the error when refused
};

// Each group probes the ends of one kind. Integers accept their extremes and refuse one past them,
// echoing the rejected number. Integer keys refuse any float even when it is integral, and "1e2"
// is reported as `100.0`. f64 keys accept integers, and a u64 maximum becomes its nearest double.
// Strings decode escapes and surrogate pairs and refuse lone surrogates.
const FieldCase kFieldCases[] = {
    // u8
    {"SI1", "0", "0", nullptr},
    {"SI1", "255", "255", nullptr},
    {"SI1", "-0", "0", nullptr},
    {"SI1", "256", nullptr, "invalid value: integer `256`, expected u8"},
    {"SI1", "-1", nullptr, "invalid value: integer `-1`, expected u8"},
    {"SI1", "1.0", nullptr, "invalid type: floating point `1.0`, expected u8"},
    {"SI1", "1e2", nullptr, "invalid type: floating point `100.0`, expected u8"},
    {"SI1", "\"1\"", nullptr, "invalid type: string \"1\", expected u8"},
    {"SI1", "true", nullptr, "invalid type: boolean `true`, expected u8"},
    {"SI1", "[1]", nullptr, "invalid type: sequence, expected u8"},
    {"RI6", "256", nullptr, "expected u8"},
    // i8
    {"RI3", "-128", "-128", nullptr},
    {"RI3", "127", "127", nullptr},
    {"RI3", "128", nullptr, "invalid value: integer `128`, expected i8"},
    {"RI3", "-129", nullptr, "invalid value: integer `-129`, expected i8"},
    // u16
    {"LI4", "65535", "65535", nullptr},
    {"LI4", "65536", nullptr, "invalid value: integer `65536`, expected u16"},
    // u32
    {"LI1", "4294967295", "4294967295", nullptr},
    {"NC9", "4294967296", nullptr, "invalid value: integer `4294967296`, expected u32"},
    // i32
    {"TI1", "-5", "-5", nullptr},
    {"TI1", "-2147483648", "-2147483648", nullptr},
    {"TI2", "2147483647", "2147483647", nullptr},
    {"TI2", "2147483648", nullptr, "invalid value: integer `2147483648`, expected i32"},
    {"TI1", "-2147483649", nullptr, "invalid value: integer `-2147483649`, expected i32"},
    // u64
    {"VI5", "18446744073709551615", "18446744073709551615", nullptr},
    {"HI1", "18446744073709551616", nullptr, "expected u64"},
    {"HI2", "-1", nullptr, "invalid value: integer `-1`, expected u64"},
    {"HI2", "-9223372036854775808", nullptr,
     "invalid value: integer `-9223372036854775808`, expected u64"},
    // f64
    {"LI5", "3", "3.0", nullptr},
    {"LI6", "-0.5", "-0.5", nullptr},
    {"LI8", "2.5E-7", "2.5e-7", nullptr},
    {"LI8", "18446744073709551615", "1.8446744073709552e19", nullptr},
    {"LI5", "\"3\"", nullptr, "invalid type: string \"3\", expected f64"},
    {"LI5", "1e400", nullptr, "Number too big"},
    // bool
    {"LI7", "true", "true", nullptr},
    {"RI8", "false", "false", nullptr},
    {"NI1", "1", nullptr, "invalid type: integer `1`, expected a boolean"},
    {"NI1", "\"true\"", nullptr, "expected a boolean"},
    // string
    {"DI1", "\"\"", "\"\"", nullptr},
    {"RI9", "\"\\ud83d\\ude00 \\u00e9 \\/\"", "\"\xf0\x9f\x98\x80 \xc3\xa9 /\"", nullptr},
    {"NE26", "\"\\u0000\"", "\"\\u0000\"", nullptr},
    {"DI1", "1", nullptr, "invalid type: integer `1`, expected a string"},
    {"DI1", "{}", nullptr, "invalid type: map, expected a string"},
    {"DI1", "\"\\udc00\"", nullptr, "lone surrogate"},
    {"DI1", "\"\\ud800\"", nullptr, "surrogate"},
    // list of triples
    {"RI15", "[[1,2,3],[4,5,4294967295]]", "[[1,2,3],[4,5,4294967295]]", nullptr},
    {"RI15", "[]", "[]", nullptr},
    {"RI15", "[[1,2]]", nullptr, "invalid length 2, expected an array of length 3"},
    {"RI15", "[[1,2,3,4]]", nullptr, "invalid length 4, expected an array of length 3"},
    {"RI15", "[1,2,3]", nullptr, "invalid type: integer `1`, expected an array of length 3"},
    {"RI15", "[[1,2,-3]]", nullptr, "expected u32"},
    {"RI15", "{}", nullptr, "invalid type: map, expected a sequence"},
    // three floats
    {"OI1", "[1,2.5,-3e-7]", "[1.0,2.5,-3e-7]", nullptr},
    {"OI1", "[1,2]", nullptr, "invalid length 2, expected an array of length 3"},
    {"OI1", "[1,2,3,4]", nullptr, "invalid length 4, expected an array of length 3"},
    {"OI1", "[1,\"2\",3]", nullptr, "expected f64"},
};

// Runs every row of kFieldCases, checking a write round trip for accepted values and an error
// substring for refused ones.
TEST(FieldKinds, AcceptAndRefuseByType) {
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.value);
    // "Name" is the one mandatory field, so the only thing that can make the payload fail is the
    // value under test.
    std::string text = std::string("{\"Name\":\"n\",\"") + c.key + "\":" + c.value + "}";
    auto r = read_json<ClientPayload>(text);
    if (c.written != nullptr) {
      ASSERT_TRUE(r) << render(r.error());
      // The expected text always has "DT":null right after Name, while the other absent fields are
      // left out. So the probed key is the only other field written, and its value appears in
      // `written` form.
      EXPECT_EQ(write_json(*r),
                std::string("{\"Name\":\"n\",\"DT\":null,\"") + c.key + "\":" + c.written + "}");
    } else {
      // ASSERT rather than EXPECT: on an unexpected success r.error() must not be reached.
      ASSERT_FALSE(r);
      EXPECT_NE(render(r.error()).find(c.error), std::string::npos) << render(r.error());
    }
  }
}

// Long numbers, anywhere in a record: the text of each is converted by the record
// reader, never by the JSON reader's own conversion (which read past its power table
// for a fraction of a few hundred digits and crashed the daemon).
TEST(FieldKinds, LongNumbersConvertSafely) {
  // 400 digits reaches past the few hundred digits of fraction described in the comment above.
  const std::string zeros(400, '0');
  struct Case {
    std::string value;  // of LI5, or of an unknown key when `unknown`
    bool unknown;
    // The result is compared with ==, so the conversion must round correctly. For example, thirty
    // nines followed by ".5e-10" is just under 1e20 and must round to exactly -1e20.
    double expected;
  };
  // The first five cases go into LI5 and are compared with the expected value. The last two sit
  // under an unknown key "X", whose value is skipped, so they only have to be accepted. They
  // include an exponent after a long fraction and long numbers inside an array.
  const std::vector<Case> cases = {
      {"0." + zeros, false, 0.0},
      {"0." + zeros + "1", false, 0.0},  // below the smallest double
      {"0." + std::string(300, '0') + "15", false, 1.5e-301},
      {"123456789012345678901234567890", false, 1.2345678901234568e29},
      {"-" + std::string(30, '9') + ".5e-10", false, -1e20},
      {"0." + zeros + "1e5", true, 0.0},
      {"[0." + zeros + ",-1." + zeros + "]", true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    std::string text =
        std::string("{\"Name\":\"n\",\"") + (c.unknown ? "X" : "LI5") + "\":" + c.value + "}";
    auto r = read_json<ClientPayload>(text);
    ASSERT_TRUE(r) << render(r.error());
    // Skipped unknown values are not stored, so for those cases only acceptance is checked.
    if (!c.unknown) {
      EXPECT_EQ(r->LI5, c.expected);
    }
  }
  auto root = read_json<ClientPayload>("0." + zeros);
  ASSERT_FALSE(root);
  EXPECT_EQ(render(root.error()),
            "invalid type: floating point `0.0`, expected struct ClientPayload at line 1 column 1");
}

// Text that ends inside a value, in a UTF-8 sequence or at a zero byte is refused
// without reading past the end of the payload (ASan builds check the bound).
TEST(Structure, TextEndingInsideAValueIsRefused) {
  const std::string cases[] = {
      "{\"Name\":\"ab",
      "{\"Name\":\"\xe0",
      "{\"Name\":\"\xf0\x9f",
      "{\"Name\":\"\xf0\x9f\x98",
      "{\"Name\":\"\\u12",
      "{\"Name\":\"a\\",
      "{\"Na",
      std::string("{\"Name\":\"a\0\0\0b\"}", 15),
      "{\"Name\":\"n\",\"LI5\":1.",
      "{\"Name\":\"n\",\"LI5\":1e",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto r = read_json<ClientPayload>(text);
    ASSERT_FALSE(r);
    // Even an error at the end of the text carries a 1-based column, never 0.
    EXPECT_GE(r.error().column, 1u);
  }
}

// Every optional key given as null reads back equal to a payload holding only Name. After reading,
// null and absence cannot be told apart, and this includes DT.
TEST(FieldKinds, NullMeansAbsentForOptionalFields) {
  for (const char* key : {"DT", "DI1", "LI4", "LI5", "LI7", "RI6", "RI15", "OI1", "VI5", "NC9"}) {
    SCOPED_TRACE(key);
    auto r = read_json<ClientPayload>(std::string("{\"Name\":\"n\",\"") + key + "\":null}");
    ASSERT_TRUE(r) << render(r.error());
    EXPECT_EQ(*r, ClientPayload{.Name = "n"});
  }
  // Name is not optional, so null is refused there with a type error.
  EXPECT_NE(error_of(R"({"Name":null})").find("invalid type: null, expected a string"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Structure: objects, array forms, duplicate and missing keys, unknown keys.

struct StructureCase {
  const char* name;
  // A function pointer, so one table can mix the record types being read.
  std::string (*read)(std::string_view);
  std::string text;
  const char* expect;  // "ok" or a substring of the error
};

// Same result shape as error_of, but for any record type, so it can fill the table's read slot.
template <typename T>
std::string read_status(std::string_view text) {
  auto r = read_json<T>(text);
  return r ? std::string("ok") : render(r.error());
}

// Builds the array form of a payload: "n" for Name followed by count - 1 nulls. For example
// payload_array(3) gives ["n",null,null], and with 82 every optional slot is null.
std::string payload_array(int count) {
  std::string text = "[\"n\"";
  for (int i = 1; i < count; ++i) text += ",null";
  return text + "]";
}

// The array forms are positional and need exactly the field count. Keys are case-sensitive. A
// repeated known key is refused, while unknown keys may repeat and nest freely. Whitespace around
// the value is allowed, but any other trailing text is refused. In "trailing text" the record is
// 14 characters, so 'x' is at column 16. substr(4) drops the four characters ["n" so the first
// element becomes null.
const StructureCase kStructureCases[] = {
    {"init object", read_status<InitFrame>, R"({"source":"a"})", "ok"},
    {"init empty source", read_status<InitFrame>, R"({"source":""})", "ok"},
    {"init array", read_status<InitFrame>, R"(["a"])", "ok"},
    {"init empty object", read_status<InitFrame>, "{}", "missing field `source`"},
    {"init twice", read_status<InitFrame>, R"({"source":"a","source":"a"})",
     "duplicate field `source`"},
    {"init empty array", read_status<InitFrame>, "[]",
     "invalid length 0, expected struct InitFrame with 1 element "},
    {"init long array", read_status<InitFrame>, R"(["a","b"])",
     "expected struct InitFrame with 1 element "},
    {"init string", read_status<InitFrame>, R"("a")",
     "invalid type: string \"a\", expected struct InitFrame"},
    {"message array", read_status<ClientMessage>, R"([1,2,{"Name":"n"}])", "ok"},
    {"message payload array", read_status<ClientMessage>, "[1,2," + payload_array(82) + "]", "ok"},
    {"message short", read_status<ClientMessage>, "[1,2]",
     "invalid length 2, expected struct ClientMessage with 3 elements"},
    {"message null payload", read_status<ClientMessage>,
     R"({"timestamp":1,"seq_number":2,"payload":null})",
     "invalid type: null, expected struct ClientPayload"},
    {"message missing payload", read_status<ClientMessage>, R"({"timestamp":1,"seq_number":2})",
     "missing field `payload`"},
    {"payload 82", read_status<ClientPayload>, payload_array(82), "ok"},
    {"payload 81", read_status<ClientPayload>, payload_array(81),
     "invalid length 81, expected struct ClientPayload with 82 elements"},
    {"payload 83", read_status<ClientPayload>, payload_array(83),
     "expected struct ClientPayload with 82 elements"},
    {"payload null name in array", read_status<ClientPayload>,
     "[null" + payload_array(82).substr(4), "invalid type: null, expected a string"},
    {"payload lower-case name", read_status<ClientPayload>, R"({"name":"n"})",
     "missing field `Name`"},
    {"payload duplicate", read_status<ClientPayload>, R"({"Name":"n","LI1":1,"LI1":1})",
     "duplicate field `LI1`"},
    {"payload unknown twice", read_status<ClientPayload>, R"({"x":1,"Name":"n","x":[{}]})", "ok"},
    {"payload unknown nested", read_status<ClientPayload>,
     R"({"x":{"a":[1,{"b":[[],{}]},"s",null,true]},"Name":"n","y":[[{"z":{}}]]})", "ok"},
    {"filter ack array", read_status<FilterAck>, R"(["k",true,null])", "ok"},
    {"filter ack short", read_status<FilterAck>, R"(["k",true])",
     "struct FilterAck with 3 elements"},
    {"filter ack missing success", read_status<FilterAck>, R"({"kind":"k"})",
     "missing field `success`"},
    {"filter any order", read_status<FilterFrame>, R"({"NE":3,"NC":1,"ND":2})", "ok"},
    {"filter without NE", read_status<FilterFrame>, R"({"NC":1,"ND":2})", "missing field `NE`"},
    {"filter lower case", read_status<FilterFrame>, R"({"nc":1,"nd":2,"ne":3})",
     "missing field `NC`"},
    {"filter short array", read_status<FilterFrame>, "[1,2]", "struct FilterFrame with 3 elements"},
    {"filter negative", read_status<FilterFrame>, R"({"NC":-1,"ND":2,"NE":3})", "expected u64"},
    {"messages empty", read_status<ClientMessages>, "[]", "ok"},
    {"messages single object", read_status<ClientMessages>,
     R"({"timestamp":1,"seq_number":1,"payload":{"Name":"n"}})",
     "invalid type: map, expected a sequence"},
    {"messages one bad element", read_status<ClientMessages>,
     R"([{"timestamp":1,"seq_number":1,"payload":{"Name":"n"}},{"timestamp":1,"seq_number":2}])",
     "missing field `payload`"},
    {"messages scalar element", read_status<ClientMessages>, "[1]",
     "invalid type: integer `1`, expected struct ClientMessage"},
    {"trailing whitespace", read_status<InitFrame>, "{\"source\":\"a\"} \t\r\n ", "ok"},
    {"leading whitespace", read_status<InitFrame>, " \n{\"source\":\"a\"}", "ok"},
    {"trailing text", read_status<InitFrame>, R"({"source":"a"} x)",
     "trailing characters at line 1 column 16"},
    {"trailing value", read_status<InitFrame>, R"({"source":"a"}{})", "trailing characters"},
    {"trailing NUL", read_status<InitFrame>, std::string("{\"source\":\"a\"}\0", 15),
     "trailing characters"},
    {"empty text", read_status<InitFrame>, "", "at line 1 column 1"},
    {"error line and column", read_status<InitFrame>, "{\n\"source\":\n  7}",
     "expected a string at line 3 column 3"},
    {"invalid UTF-8", read_status<InitFrame>, "{\"source\":\"\xc3\x28\"}",
     "Invalid encoding in string"},
    {"raw control character", read_status<InitFrame>, "{\"source\":\"a\nb\"}", "at line 1 column"},
};

TEST(Structure, Table) {
  for (const StructureCase& c : kStructureCases) {
    SCOPED_TRACE(c.name);
    std::string result = c.read(c.text);
    // "ok" is the one exact match; every other expectation is a substring of the error.
    if (std::string_view(c.expect) == "ok") {
      EXPECT_EQ(result, "ok");
    } else {
      EXPECT_NE(result.find(c.expect), std::string::npos) << result;
    }
  }
}

// Object keys in any order fill the same fields as the positional array order kind, success,
// reason, so both forms compare equal.
TEST(Structure, ObjectAndArrayFormsReadAlike) {
  auto object = read_json<FilterAck>(R"({"reason":"r","success":false,"kind":"k"})");
  auto array = read_json<FilterAck>(R"(["k",false,"r"])");
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, (FilterAck{"k", false, "r"}));
  EXPECT_EQ(*array, *object);

  auto init_object = read_json<InitFrame>(R"({"source":"src"})");
  auto init_array = read_json<InitFrame>(R"(["src"])");
  ASSERT_TRUE(init_object && init_array);
  EXPECT_EQ(init_object->source, "src");
  EXPECT_EQ(*init_array, *init_object);
}

// Depth counts every object and array, skipped ones included; the record is level 1.
std::string nested_unknown(int total_depth) {
  // The InitFrame object is level 1, so only total_depth - 1 brackets are added.
  // nested_unknown(128) gives 127 brackets, 128 levels in all, one past the limit.
  int inner = total_depth - 1;
  return "{\"source\":\"s\",\"x\":" + std::string(static_cast<std::size_t>(inner), '[') +
         std::string(static_cast<std::size_t>(inner), ']') + "}";
}

// 127 levels are the most accepted; 128 is refused even though the deep part is an unknown value
// that is only skipped.
TEST(Structure, RecursionLimitIs127Levels) {
  EXPECT_EQ(read_status<InitFrame>(nested_unknown(126)), "ok");
  EXPECT_EQ(read_status<InitFrame>(nested_unknown(127)), "ok");
  std::string deep = read_status<InitFrame>(nested_unknown(128));
  EXPECT_NE(deep.find("recursion limit exceeded"), std::string::npos) << deep;
  // Objects count too, and a very deep document stops at the limit.
  std::string objects = "{\"source\":\"s\",\"x\":";
  // The text is left unterminated. A recursion error instead of an end-of-text error shows that
  // reading stops at the limit before reaching the end.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_NE(read_status<InitFrame>(objects).find("recursion limit exceeded"), std::string::npos);
  // 100000 opening brackets must also stop at the limit, not by running out of stack.
  EXPECT_NE(read_status<InitFrame>("{\"source\":\"s\",\"x\":" + std::string(100000, '['))
                .find("recursion limit exceeded"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Writing.

TEST(Writing, FloatsInShortestRoundTripForm) {
  // Integral values keep ".0". Decimal notation is used up to 1e15 and exponent notation from
  // 1e16. Small values stay decimal down to 1e-5 and switch to exponents at 1e-6. Exponents carry
  // no '+' or padding. The digits are the fewest that still read back as the same double.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {2.5e-7, "2.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1.0e16"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-42.0, "-42.0"},
  };
  for (auto [value, text] : cases) {
    std::string out;
    append_json_number(out, value);
    EXPECT_EQ(out, text);
  }
}

// Random bit patterns cover subnormals, both zeros and extreme exponents. Infinities and NaN are
// skipped because JSON cannot hold them. The fixed seed makes a failure reproducible.
TEST(Writing, FloatsReadBackToTheSameValue) {
  std::mt19937_64 random(20240305);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    ClientPayload payload{.Name = "n"};
    payload.LI5 = value;
    std::string text = write_json(payload);
    auto back = read_json<ClientPayload>(text);
    ASSERT_TRUE(back) << text;
    // Comparing bytes rather than with == also tells -0.0 from 0.0.
    ASSERT_EQ(std::memcmp(&*back->LI5, &value, sizeof value), 0) << text;
  }
}

TEST(Writing, StringEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, json);
    auto back = read_json<InitFrame>("{\"source\":" + out + "}");
    ASSERT_TRUE(back) << render(back.error());
    EXPECT_EQ(back->source, text);
  }
}

// Absent optionals such as error and reason are left out entirely, unlike DT in a payload, which
// is written as null. The byte sizes are pinned exactly as well.
TEST(Writing, FixedRecords) {
  EXPECT_EQ(write_json(MessageAck{true, 7, std::nullopt}), R"({"success":true,"seq_number":7})");
  EXPECT_EQ(write_json(MessageAck{true, 7, std::nullopt}).size(), 31u);
  EXPECT_EQ(write_json(MessageAck{false, 7, "EmptyName"}),
            R"({"success":false,"seq_number":7,"error":"EmptyName"})");
  EXPECT_EQ(write_json(MessageAck{false, 7, "EmptyName"}).size(), 52u);
  EXPECT_EQ(kReadyNotice, R"({"ready":true})");
  EXPECT_EQ(kReadyNotice.size(), 14u);

  // However the keys were ordered on input, a FilterFrame is written in NC, ND, NE order.
  EXPECT_EQ(write_json(*read_json<FilterFrame>(R"({"NE":3,"NC":1,"ND":2})")),
            R"({"NC":1,"ND":2,"NE":3})");
  EXPECT_EQ(write_json(FilterAck{"k", true, std::nullopt}), R"({"kind":"k","success":true})");
  EXPECT_EQ(write_json(FilterAck{"k", false, "busy"}),
            R"({"kind":"k","success":false,"reason":"busy"})");
  EXPECT_EQ(write_json(InitFrame{"s"}), R"({"source":"s"})");
}

// Every field is set, using extremes such as u32, i32, i8 and u64 limits. The name is non-ASCII,
// RI9 holds a quote and NE26 a newline. DT is not a valid time, which reading and writing do not
// check.
ClientPayload full_payload() {
  ClientPayload p{.Name = "n\xc3\xa9"};
  p.DT = "not-a-time";
  p.DI1 = "a", p.DI2 = "b", p.DI3 = "c", p.DI4 = "d", p.DI5 = "e";
  p.LI1 = 1, p.LI2 = 2, p.LI3 = 4294967295u, p.LI4 = 65535;
  p.LI5 = 0.5, p.LI6 = -1e-9, p.LI7 = true, p.LI8 = 3.0;
  // -2147483647 - 1 is the usual way to write the i32 minimum as an int, since the literal
  // 2147483648 does not fit in int.
  p.SI1 = 1, p.SI2 = 2, p.SI3 = 255, p.TI1 = -2147483647 - 1, p.TI2 = 5;
  p.RI1 = 1, p.RI2 = 2, p.RI3 = -128, p.RI4 = 4, p.RI5 = 5, p.RI6 = 40, p.RI7 = 7, p.RI8 = false;
  p.RI9 = "r\"9", p.RI10 = 10, p.RI11 = -11, p.RI12 = 12, p.RI13 = 13, p.RI14 = 14;
  p.RI15 = field::U32Triples{{1, 2, 3}, {4, 5, 6}};
  p.NI1 = true, p.NI2 = 2, p.NI3 = 3, p.NI4 = "ni4";
  p.OI1 = field::F64Triple{1.0, 2.5, -3.25};
  p.VI1 = "v1", p.VI2 = 2, p.VI3 = "v3", p.VI4 = 4, p.VI5 = 18446744073709551615u;
  p.HI1 = 1, p.HI2 = 2;
  p.NE1 = "1", p.NE2 = "2", p.NE3 = "3", p.NE4 = "4", p.NE5 = "5", p.NE6 = "6", p.NE7 = "7";
  p.NE8 = "8", p.NE9 = "9", p.NE10 = "10", p.NE11 = "11", p.NE12 = "12", p.NE13 = "13";
  p.NE14 = "14", p.NE15 = "15", p.NE16 = "16", p.NE17 = "17", p.NE18 = "18", p.NE19 = "19";
  p.NE20 = "20", p.NE21 = "21", p.NE22 = "22", p.NE23 = "23", p.NE24 = "24", p.NE25 = "25";
  p.NE26 = "\n";
  p.NC1 = 1, p.NC2 = 2, p.NC3 = 3, p.NC4 = 4, p.NC5 = 5, p.NC6 = 6, p.NC7 = 7, p.NC8 = 8, p.NC9 = 9;
  return p;
}

TEST(Writing, FullPayloadKeepsDeclarationOrderAndRoundTrips) {
  ClientPayload payload = full_payload();
  std::string text = write_json(payload);
  // The X-macro expands to each payload key in declaration order, as the text "\"KEY\":".
  const char* order[] = {
#define TALLY_KEY_TEXT(key, type, presence) "\"" #key "\":",
      TALLY_CLIENT_PAYLOAD_FIELDS(TALLY_KEY_TEXT)
#undef TALLY_KEY_TEXT
  };
  std::size_t last = 0;
  for (const char* key : order) {
    // The closing quote and colon in each search text keep a key such as NE1 from matching inside
    // NE10.
    std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    // Shifting by one lets `last` start at 0 while still requiring each key to appear strictly
    // after the previous one.
    EXPECT_GT(at + 1, last) << key;
    last = at + 1;
  }
  EXPECT_EQ(text.find(' '), std::string::npos);  // compact: no blank outside strings
  auto back = read_json<ClientPayload>(text);
  ASSERT_TRUE(back) << render(back.error());
  EXPECT_EQ(*back, payload);

  // Each element is built as {timestamp, seq_number, payload}, so the list round trip covers both
  // a full and a minimal payload.
  ClientMessages messages{{1, 2, payload}, {3, 4, ClientPayload{.Name = "x"}}};
  auto messages_back = read_json<ClientMessages>(write_json(messages));
  ASSERT_TRUE(messages_back);
  EXPECT_EQ(*messages_back, messages);
}

// A Name-only payload passes validate (no error). complete_dt then adds the current time, and all
// other absent fields stay out of the written text.
TEST(Writing, OnlyNameIsWrittenWithNameAndTime) {
  auto payload = read_json<ClientPayload>(R"({"Name":"n"})");
  ASSERT_TRUE(payload);
  EXPECT_FALSE(validate(*payload));
  std::string text = write_json(complete_dt(*payload));
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"Name":"n","DT":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"\})")))
      << text;
}

// ---------------------------------------------------------------------------
// Rendering.

TEST(Rendering, NamesEachFieldWithItsValue) {
  // The rendered form lists each field as name: value. FilterFrame uses lower-case names, strings
  // are quoted and escaped, and optionals appear as Some(...) or None.
  EXPECT_EQ(render(FilterFrame{2147483647, 2147483647, 2147483647}),
            "FilterFrame { nc: 2147483647, nd: 2147483647, ne: 2147483647 }");
  EXPECT_EQ(fmt::format("{}", FilterAck{"k", true, std::nullopt}),
            "FilterAck { kind: \"k\", success: true, reason: None }");
  EXPECT_EQ(render(FilterAck{"k\"", false, "r"}),
            "FilterAck { kind: \"k\\\"\", success: false, reason: Some(\"r\") }");
  // rfind from position 0 returning 0 is a prefix check.
  std::string payload = render(full_payload());
  EXPECT_EQ(payload.rfind("ClientPayload { Name: \"n\xc3\xa9\", DT: Some(\"not-a-time\"), ", 0), 0u)
      << payload;
  for (const char* part :
       {"RI6: Some(40)", "RI15: Some([[1, 2, 3], [4, 5, 6]])", "OI1: Some([1.0, 2.5, -3.25])",
        "NE26: Some(\"\\n\")", "NC9: Some(9) }"}) {
    EXPECT_NE(payload.find(part), std::string::npos) << part;
  }
  EXPECT_NE(render(ClientPayload{.Name = "x"}).find("DI1: None"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Validation and DT.

TEST(Validation, Table) {
  // RI6 passes when absent, null or one of the accepted values; others are refused carrying the
  // given value. Name fails only when empty, so whitespace is accepted. When both are bad, the RI6
  // error is the one reported.
  struct Case {
    const char* json;
    std::optional<PayloadError> expected;
  };
  // EmptyName carries no value, so its number is 0.
  const PayloadError empty{PayloadError::Kind::EmptyName, 0};
  const Case cases[] = {
      {R"({"Name":"n","RI6":40})", std::nullopt},
      {R"({"Name":"n","RI6":5})", std::nullopt},
      {R"({"Name":"n","RI6":3})", std::nullopt},
      {R"({"Name":"n","RI6":0})", std::nullopt},
      {R"({"Name":"n"})", std::nullopt},
      {R"({"Name":"n","RI6":null})", std::nullopt},
      {R"({"Name":"  "})", std::nullopt},
      {R"({"Name":"n","RI6":4})", PayloadError{PayloadError::Kind::InvalidRI6, 4}},
      {R"({"Name":"n","RI6":255})", PayloadError{PayloadError::Kind::InvalidRI6, 255}},
      {R"({"Name":"","RI6":7})", PayloadError{PayloadError::Kind::InvalidRI6, 7}},
      {R"({"Name":""})", empty},
      {R"({"Name":"","RI6":40})", empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto payload = read_json<ClientPayload>(c.json);
    ASSERT_TRUE(payload);
    EXPECT_EQ(validate(*payload), c.expected);
  }
}

TEST(Validation, NamesAndMessages) {
  PayloadError ri6{PayloadError::Kind::InvalidRI6, 4};
  EXPECT_EQ(name(ri6), "InvalidRI6");
  EXPECT_EQ(render(ri6), "Invalid RI6 value: : needs to be 40, 5, or 3 but is 4.");
  PayloadError empty{PayloadError::Kind::EmptyName, 0};
  EXPECT_EQ(name(empty), "EmptyName");
  EXPECT_EQ(render(empty), "The payload name is mandatory and can't be empty.");
}

// A zero fraction is left out. Otherwise the fraction uses the shortest of 3, 6 or 9 digits that
// holds the nanoseconds exactly: 120000000 gives .120 (not .12), 120000 needs .000120, and 1 needs
// all nine digits.
TEST(Dt, FormatFractionRules) {
  const std::int64_t t = 1709622489;  // 2024-03-05T07:08:09Z
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "2024-03-05T07:08:09Z"},
      {120000000, "2024-03-05T07:08:09.120Z"},
      {120000, "2024-03-05T07:08:09.000120Z"},
      {123456789, "2024-03-05T07:08:09.123456789Z"},
      {1, "2024-03-05T07:08:09.000000001Z"},
      {1000, "2024-03-05T07:08:09.000001Z"},
      {999000000, "2024-03-05T07:08:09.999Z"},
  };
  for (auto [nanos, text] : cases) EXPECT_EQ(format_dt(t, nanos), text);
  // The epoch itself, the leap day of 2000, and the step from the last second of 28 February 2100
  // to 1 March, which has no leap day in between.
  EXPECT_EQ(format_dt(0, 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_dt(951782400, 0), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_dt(4107542399, 0), "2100-02-28T23:59:59Z");
  EXPECT_EQ(format_dt(4107542400, 0), "2100-03-01T00:00:00Z");
}

// Random seconds are formatted both by format_dt and by the C library's gmtime_r with strftime,
// and the texts must match exactly.
TEST(Dt, CalendarAgreesWithGmtime) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    auto seconds = static_cast<std::int64_t>(random() % 4102444800u);  // 1970 .. 2100
    time_t t = static_cast<time_t>(seconds);
    if (static_cast<std::int64_t>(t) != seconds) continue;  // 32-bit time_t
    tm parts{};
    ASSERT_NE(gmtime_r(&t, &parts), nullptr);
    char expected[32];
    strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &parts);
    ASSERT_EQ(format_dt(seconds, 0), expected);
  }
}

// A DT that is already present is kept unchanged, even when it is not a time.
TEST(Dt, CompleteFillsOnlyAbsentTime) {
  ClientPayload given{.Name = "n"};
  given.DT = "whatever text";
  EXPECT_EQ(complete_dt(given).DT, "whatever text");

  // Taking the clock before and after the call brackets the filled time. The parsed whole seconds
  // must lie between the two readings, and the fraction is ignored.
  timespec before{}, after{};
  clock_gettime(CLOCK_REALTIME, &before);
  ClientPayload filled = complete_dt(ClientPayload{.Name = "n"});
  clock_gettime(CLOCK_REALTIME, &after);
  ASSERT_TRUE(filled.DT);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *filled.DT, m,
      std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d{3}|\.\d{6}|\.\d{9})?Z)")))
      << *filled.DT;
  tm parts{};
  parts.tm_year = std::stoi(m[1]) - 1900;
  parts.tm_mon = std::stoi(m[2]) - 1;
  parts.tm_mday = std::stoi(m[3]);
  parts.tm_hour = std::stoi(m[4]);
  parts.tm_min = std::stoi(m[5]);
  parts.tm_sec = std::stoi(m[6]);
  std::int64_t seconds = timegm(&parts);
  EXPECT_GE(seconds, static_cast<std::int64_t>(before.tv_sec));
  EXPECT_LE(seconds, static_cast<std::int64_t>(after.tv_sec));
}

// Messages read one at a time answer exactly as the whole list does: the same
// records in the same order, the same error for every bad input, elements before a
// fault already handed on; and the reader stops where the receiver asks.
TEST(MessageStreaming, AgreesWithReadingTheWholeList) {
  // Inputs include empty lists, the object and array element forms mixed, and a missing field. RI6
  // of 300 fails reading as out of range for its type, not validation. The rest are trailing text,
  // an unterminated list, a single object, a string, a scalar element, empty text and the invalid
  // UTF-8 byte 0xff.
  const std::vector<std::string> inputs = {
      "[]",
      " [ ] ",
      R"([{"timestamp":1,"seq_number":1,"payload":{"Name":"a","LI1":5}}])",
      R"([{"timestamp":1,"seq_number":1,"payload":{"Name":"a"}},[2,2,{"Name":"b","DT":"x"}]])",
      R"([{"timestamp":1,"seq_number":1,"payload":{"Name":"a"}},{"timestamp":2}])",
      R"([{"timestamp":1,"seq_number":1,"payload":{"Name":"a"}},{"timestamp":2,"seq_number":2,"payload":{"Name":"b","RI6":300}}])",
      R"([{"timestamp":1,"seq_number":1,"payload":{"Name":"a"}}] x)",
      R"([{"timestamp":1,"seq_number":1,"payload":{"Name":"a"}},)",
      R"({"timestamp":1,"seq_number":1,"payload":{"Name":"a"}})",
      R"("text")",
      "[1]",
      "",
      "[{\"timestamp\":1,\"seq_number\":1,\"payload\":{\"Name\":\"\xff\"}}]",
  };
  for (const auto& input : inputs) {
    auto whole = read_json<ClientMessages>(input);
    ClientMessages streamed;
    // The callback gets each message by reference and may move from it; returning true asks for
    // the next one.
    auto error = read_each_message(input, [&](ClientMessage& message) {
      streamed.push_back(std::move(message));
      return true;
    });
    if (whole) {
      EXPECT_FALSE(error.has_value()) << input;
      EXPECT_EQ(streamed, *whole) << input;
    } else {
      ASSERT_TRUE(error.has_value()) << input;
      // Rendered errors must match in full, so line and column agree as well.
      EXPECT_EQ(render(*error), render(whole.error())) << input;
    }
  }
  std::string many = "[";
  for (int n = 1; n <= 5; ++n) {
    many += (n > 1 ? "," : "") + std::string(R"({"timestamp":0,"seq_number":)") +
            std::to_string(n) + R"(,"payload":{"Name":"m"}})";
  }
  many += "]";
  std::vector<std::uint64_t> seen;
  auto stopped = read_each_message(many, [&](ClientMessage& message) {
    seen.push_back(message.seq_number);
    // Returning false after seq_number 3 stops the reader once the third message has been handed
    // on.
    return message.seq_number < 3;
  });
  // Stopping on request is not an error, so no error is returned.
  EXPECT_FALSE(stopped.has_value());
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
  // Parsed where it lies: the same records, the text left overwritten.
  MessageStream stream;
  std::vector<std::uint64_t> in_place;
  // The callback captures nothing, so the vector is reached through the context pointer.
  stream.context = &in_place;
  stream.each = [](void* context, ClientMessage& message) {
    static_cast<std::vector<std::uint64_t>*>(context)->push_back(message.seq_number);
    return true;
  };
  // A copy is passed because the in-place reader overwrites the text it parses.
  std::string text = many;
  EXPECT_FALSE(read_messages_in_place(stream, text).has_value());
  EXPECT_EQ(in_place, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace tally
