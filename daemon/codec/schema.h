// Field descriptor tables of the records: each field carries the operations of its
// stored C++ type, and one table per record drives reading, writing and rendering.
// Internal to the codec and to a module that describes a record of its own with it
// (the daemon configuration, runtime/config.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/records.h"

namespace tally::schema {

class Writer;
struct Record;
struct Type;

// What one reading event did to a value.
enum class Outcome : std::uint8_t {
  Ok,
  WrongType,      // the event cannot give a value of this type
  OutOfRange,     // an integer beyond the type's range
  LoneSurrogate,  // a string with a \uDC00-\uDFFF escape not after a leading surrogate
  TooLong,        // one element more than the fixed length
  TooShort,       // the container ended before its fixed length
};

// Where the next value goes: its type and its storage. No type: skipped (unknown key).
struct Slot {
  const Type* type = nullptr;
  void* storage = nullptr;
};

// A container opened by `[` or `{`: the type whose elements follow, and the object
// that receives them. No type: this value cannot open that way.
struct Opened {
  const Type* type = nullptr;
  void* target = nullptr;
};

// The operations of one stored C++ type (a value type T, or std::optional<T> for
// fields that may be absent), made once from its codec (field_ops.h). Pointers are to
// the storage of that type.
struct Type {
  std::string_view expected;  // "u8", "a string": the end of reading errors
  const Record* record;       // records: read by key or by position
  // Reading, one SAX event each. `clear` is the event `null`: absent, or WrongType
  // where a value is required.
  Outcome (*clear)(void* storage);
  Outcome (*boolean)(void* storage, bool value);
  Outcome (*integer)(void* storage, bool negative, std::uint64_t magnitude);
  Outcome (*number)(void* storage, double value);
  Outcome (*string)(void* storage, const char* text, std::size_t length);
  Opened (*open)(void* storage, bool array, std::size_t size_hint);
  // Containers read as arrays: the slot of element `index` (TooLong past a fixed
  // length), and the check after `count` elements (TooShort below it).
  Outcome (*element)(void* container, std::uint32_t index, Slot& slot);
  Outcome (*finish)(std::uint32_t count);
  // Writing and rendering.
  bool (*present)(const void* storage);
  void (*write)(Writer& out, const void* storage);        // compact JSON; `storage` present
  void (*render)(std::string& out, const void* storage);  // log text; None when absent
};

struct Field {
  std::string_view key;    // JSON key, matched exactly
  std::string_view label;  // name in log renderings
  // ,"key": as written after an earlier field (the comma is skipped for the first)
  std::string_view quoted;
  Presence presence;
  const Type* type;               // of the member: T, or std::optional<T> unless Required
  void* (*member)(void* record);  // the member's storage
  // Writes `key` and the value when the member is present; false when absent.
  bool (*write)(Writer& out, const void* record, std::string_view key);
};

// One bit per field of a record (fewer than 128), in 32-bit words: ARMv7 has no
// 64-bit shifts.
using FieldBits = std::array<std::uint32_t, 4>;

// Open-addressing key table: 256 slots of field index + 1 (0 = empty).
using KeyTable = std::array<std::uint8_t, 256>;

constexpr std::uint32_t key_hash(std::string_view key) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

struct Record {
  std::string_view name;  // "ClientPayload": used in messages and renderings
  std::span<const Field> fields;
  KeyTable keys;
  FieldBits required;  // bit i set: fields[i] is Required
};

// Keys are short: 4 bytes at a step inline beat a call to memcmp (or bcmp, which a
// byte loop or std::equal becomes).
[[gnu::always_inline]] inline bool same_key(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  for (; n >= 4; n -= 4, x += 4, y += 4) {
    std::uint32_t u;
    std::uint32_t v;
    std::memcpy(&u, x, sizeof u);
    std::memcpy(&v, y, sizeof v);
    if (u != v) return false;
  }
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

// Index of `key` in `record`, or -1.
inline int find_key(const Record& record, std::string_view key) {
  std::uint32_t slot = key_hash(key) & 255u;
  for (;;) {
    std::uint8_t entry = record.keys[slot];
    if (entry == 0) return -1;
    if (same_key(record.fields[entry - 1].key, key)) return entry - 1;
    slot = (slot + 1) & 255u;
  }
}

template <std::size_t N>
constexpr KeyTable make_key_table(const std::array<Field, N>& fields) {
  static_assert(N < 128);
  KeyTable table{};
  for (std::size_t i = 0; i < N; ++i) {
    std::uint32_t slot = key_hash(fields[i].key) & 255u;
    while (table[slot] != 0) slot = (slot + 1) & 255u;
    table[slot] = static_cast<std::uint8_t>(i + 1);
  }
  return table;
}

template <std::size_t N>
constexpr FieldBits required_mask(const std::array<Field, N>& fields) {
  FieldBits mask{};
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].presence == Presence::Required) mask[i / 32] |= std::uint32_t{1} << (i % 32);
  }
  return mask;
}

template <std::size_t N>
constexpr Record make_record(std::string_view name, const std::array<Field, N>& fields) {
  return Record{name, fields, make_key_table(fields), required_mask(fields)};
}

// The record types, each with its schema (defined in schema.cpp).
#define TALLY_RECORD_TYPES(X) \
  X(ClientPayload)            \
  X(ClientMessage)            \
  X(InitFrame)                \
  X(FilterFrame)              \
  X(FilterAck)                \
  X(MessageAck)

#define TALLY_DECLARE_RECORD(T) extern const Record k##T;
TALLY_RECORD_TYPES(TALLY_DECLARE_RECORD)
#undef TALLY_DECLARE_RECORD

// The schema of a record type; null for other types.
template <typename T>
inline constexpr const Record* kRecordOf = nullptr;
template <typename T>
inline constexpr bool kIsRecord = false;
#define TALLY_RECORD_OF(T)                             \
  template <>                                          \
  inline constexpr const Record* kRecordOf<T> = &k##T; \
  template <>                                          \
  inline constexpr bool kIsRecord<T> = true;
TALLY_RECORD_TYPES(TALLY_RECORD_OF)
#undef TALLY_RECORD_OF

// The whole of the codec over one value of `type`.
// Reads exactly one value from `text` into `target`; only whitespace may follow.
std::optional<JsonError> read_value(std::string_view text, const Type& type, void* target);
// The same, parsing `text` where it lies (it is left overwritten, with a few zero
// bytes appended).
std::optional<JsonError> read_value_in_place(std::string& text, const Type& type, void* target);
void write_value(std::string& out, const Type& type, const void* value);
void render_value(std::string& out, const Type& type, const void* value);

// Records, for the record types' operations.
void write_record(Writer& out, const Record& record, const void* value);
void render_record(std::string& out, const Record& record, const void* value);

// Building blocks of the field operations.
// Debug-style string: quotes, backslash escapes, non-ASCII bytes as they are.
void render_string(std::string& out, std::string_view text);

}  // namespace tally::schema
