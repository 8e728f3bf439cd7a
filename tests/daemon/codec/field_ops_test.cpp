// The field operations of every stored field type, one table of cases: present,
// clear, reading a value, refusing a wrong one, writing and rendering.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "codec/field_ops.h"
#include "codec/records.h"
#include "codec/schema.h"

namespace tally {
namespace {

using schema::kTypeOf;
using schema::Outcome;
using schema::Type;

struct FieldTypeCase {
  const char* name;
  const Type* type;
  bool optional;  // std::optional storage: absent at first, null clears it
  std::string (*exercise)(const FieldTypeCase&);  // "" when every check holds
  const char* json;                               // a value that reads
  const char* written;                            // its compact JSON
  const char* rendered;  // its log rendering; a trailing "..." matches a prefix
  const char* refused;   // a value of the wrong kind or range
  const char* error;     // the start of its error
};

// Returns "" when actual matches expected and otherwise a message naming what was compared. A
// trailing "..." in expected turns the check into a prefix test: "ab..." matches "ab" and "abc"
// but not "a". Every check in exercise reports through this same empty-or-message string.
std::string matches(std::string_view what, const std::string& actual, std::string_view expected) {
  // Dropping size() - 3 characters strips the three dots before the prefix comparison.
  bool ok = expected.ends_with("...") ? actual.starts_with(expected.substr(0, expected.size() - 3))
                                      : actual == expected;
  return ok ? "" : std::string(what) + ": got " + actual + ", expected " + std::string(expected);
}

// Runs each check in a fixed order and returns at the first one that fails, so each later check
// relies on the earlier ones having held.
template <typename M>
std::string exercise(const FieldTypeCase& c) {
  const Type& type = kTypeOf<M>;
  M value{};
  // Fresh storage must be absent exactly when the row is optional; a required type counts as
  // present from the start.
  if (type.present(&value) == c.optional) return "present before reading";
  if (auto error = schema::read_value(c.json, type, &value)) return "read: " + render(*error);
  if (!type.present(&value)) return "absent after reading";

  std::string written;
  schema::write_value(written, type, &value);
  if (auto m = matches("write", written, c.written); !m.empty()) return m;
  std::string rendered;
  schema::render_value(rendered, type, &value);
  if (auto m = matches("render", rendered, c.rendered); !m.empty()) return m;

  // What was written reads back to the same value.
  M again{};
  // Reading the written text into new storage checks that write_value produces input that
  // read_value accepts, as well as the round trip.
  if (auto error = schema::read_value(written, type, &again)) return "reread: " + render(*error);
  if (!(again == value)) return "reread differs";

  // null: absent for optional storage, refused where a value is required.
  auto null = schema::read_value("null", type, &again);
  if (c.optional) {
    if (null) return "null: " + render(*null);
    if (type.present(&again)) return "present after null";
    std::string none;
    schema::render_value(none, type, &again);
    if (none != "None") return "render after null: " + none;
    // On optional storage clear succeeds and leaves the value absent.
    if (type.clear(&value) != Outcome::Ok || type.present(&value)) return "clear";
  } else {
    std::string expected = "invalid type: null, expected ";
    if (!null || !null->what.starts_with(expected)) return "null accepted or wrong error";
    // On required storage clear reports WrongType and leaves the value present.
    if (type.clear(&value) != Outcome::WrongType || !type.present(&value)) return "clear";
  }

  // Separate storage, so a refused read is never tried on a value that already holds data.
  M refused{};
  auto error = schema::read_value(c.refused, type, &refused);
  if (!error) return std::string("accepted ") + c.refused;
  // Appending "..." makes c.error a prefix, so only the start of the error text is fixed by the
  // table.
  return matches("refusal", error->what, std::string(c.error) + "...");
}

// Fills a row with the type written out as text, its Type descriptor and exercise<M>; the
// remaining arguments fill json, written, rendered, refused and error in that order.
#define CASE(M, optional, ...) \
  FieldTypeCase { #M, &kTypeOf < M>, optional, &exercise < M>, __VA_ARGS__ }

template <typename T>
using Opt = std::optional<T>;

// Rows whose written text differs from their json show normalisation: the double 3 writes as 3.0,
// a record writes DT as null, and a message read as a [timestamp, seq_number, payload] array
// writes back as an object with named keys.
const FieldTypeCase kCases[] = {
    CASE(std::string, false, "\"a\\n\\u00e9\"", "\"a\\n\xc3\xa9\"", "\"a\\n\xc3\xa9\"", "1",
         "invalid type: integer `1`, expected a string"),
    CASE(Opt<std::string>, true, "\"\"", "\"\"", "Some(\"\")", "\"\\udc00\"",
         "lone surrogate in hex escape"),
    CASE(bool, false, "true", "true", "true", "0", "invalid type: integer `0`, expected a boolean"),
    CASE(Opt<bool>, true, "false", "false", "Some(false)", "\"false\"",
         "invalid type: string \"false\", expected a boolean"),
    CASE(Opt<std::uint8_t>, true, "255", "255", "Some(255)", "256",
         "invalid value: integer `256`, expected u8"),
    CASE(Opt<std::int8_t>, true, "-128", "-128", "Some(-128)", "-129",
         "invalid value: integer `-129`, expected i8"),
    CASE(std::uint16_t, false, "65535", "65535", "65535", "-1",
         "invalid value: integer `-1`, expected u16"),
    CASE(Opt<std::uint16_t>, true, "0", "0", "Some(0)", "1.0",
         "invalid type: floating point `1.0`, expected u16"),
    CASE(std::uint32_t, false, "4294967295", "4294967295", "4294967295", "4294967296",
         "invalid value: integer `4294967296`, expected u32"),
    CASE(Opt<std::uint32_t>, true, "7", "7", "Some(7)", "[7]",
         "invalid type: sequence, expected u32"),
    CASE(Opt<std::int32_t>, true, "-2147483648", "-2147483648", "Some(-2147483648)", "2147483648",
         "invalid value: integer `2147483648`, expected i32"),
    CASE(std::uint64_t, false, "18446744073709551615", "18446744073709551615",
         "18446744073709551615", "-1", "invalid value: integer `-1`, expected u64"),
    CASE(Opt<std::uint64_t>, true, "0", "0", "Some(0)", "1e2",
         "invalid type: floating point `100.0`, expected u64"),
    CASE(Opt<double>, true, "3", "3.0", "Some(3.0)", "{}", "invalid type: map, expected f64"),
    CASE(Opt<field::U32Triples>, true, "[[1,2,3],[4,5,4294967295]]", "[[1,2,3],[4,5,4294967295]]",
         "Some([[1, 2, 3], [4, 5, 4294967295]])", "[[1,2]]",
         "invalid length 2, expected an array of length 3"),
    CASE(Opt<field::F64Triple>, true, "[1,2.5,-3e-7]", "[1.0,2.5,-3e-7]", "Some([1.0, 2.5, -3e-7])",
         "[1,2,3,4]", "invalid length 4, expected an array of length 3"),
    CASE(ClientPayload, false, "{\"Name\":\"n\",\"RI6\":40}",
         "{\"Name\":\"n\",\"DT\":null,\"RI6\":40}",
         "ClientPayload { Name: \"n\", DT: None, DI1: None...", "\"n\"",
         "invalid type: string \"n\", expected struct ClientPayload"),
    CASE(ClientMessages, false, "[[1,2,{\"Name\":\"n\"}]]",
         "[{\"timestamp\":1,\"seq_number\":2,\"payload\":{\"Name\":\"n\",\"DT\":null}}]",
         "[ClientMessage { timestamp: 1, seq_number: 2, payload: ClientPayload { Name: \"n\", DT: "
         "None, DI1: None...",
         "{}", "invalid type: map, expected a sequence"),
};

// Each row runs through its own exercise pointer; SCOPED_TRACE labels a failure with the row's
// type name, and the returned message appears in the EXPECT_EQ output.
TEST(FieldTypes, OperationsOfEachType) {
  for (const FieldTypeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.exercise(c), "");
  }
}

// Every field of every record has a type that the table above exercises.
TEST(FieldTypes, TableCoversEveryFieldOfEveryRecord) {
  // Coverage compares descriptor addresses, so a field counts as covered only if the very Type
  // object it points to appears in some row.
  std::set<const Type*> covered;
  for (const FieldTypeCase& c : kCases) covered.insert(c.type);
  for (const schema::Record* record :
       {&schema::kClientPayload, &schema::kClientMessage, &schema::kInitFrame,
        &schema::kFilterFrame, &schema::kFilterAck, &schema::kMessageAck}) {
    for (const schema::Field& f : record->fields) {
      // A failure names the record and the field key that lacks a row.
      EXPECT_TRUE(covered.contains(f.type)) << record->name << "." << f.key;
    }
  }
}

}  // namespace
}  // namespace tally
