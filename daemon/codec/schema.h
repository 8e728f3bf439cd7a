// Field descriptor tables of the records: one table per record drives reading,
// writing and rendering. Internal to the codec.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "codec/records.h"

namespace tally::schema {

enum class Kind : std::uint8_t {
  Text,
  Bool,
  U8,
  I8,
  U16,
  U32,
  I32,
  U64,
  F64,
  U32Triples,
  F64Triple,
  Record,
};

struct Record;

struct Field {
  std::string_view key;    // JSON key, matched exactly
  std::string_view label;  // name in log renderings
  // ,"key": as written after an earlier field (the comma is skipped for the first)
  std::string_view quoted;
  Kind kind;
  Presence presence;
  void* (*member)(void* record);  // storage: T, or std::optional<T> unless Required
  const Record* record;           // element schema for Kind::Record
};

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
  std::array<std::uint64_t, 2> required;  // bit i set: fields[i] is Required
  void* (*list_append)(void* vector);     // for a std::vector of this record, else null
  void (*list_reserve)(void* vector, std::size_t count);
};

// Index of `key` in `record`, or -1.
inline int find_key(const Record& record, std::string_view key) {
  std::uint32_t slot = key_hash(key) & 255u;
  for (;;) {
    std::uint8_t entry = record.keys[slot];
    if (entry == 0) return -1;
    std::string_view candidate = record.fields[entry - 1].key;
    if (candidate.size() == key.size() &&
        std::equal(candidate.begin(), candidate.end(), key.begin())) {
      return entry - 1;
    }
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
constexpr std::array<std::uint64_t, 2> required_mask(const std::array<Field, N>& fields) {
  std::array<std::uint64_t, 2> mask{};
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].presence == Presence::Required) mask[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  return mask;
}

template <typename T>
struct KindOf;
template <>
struct KindOf<std::string> {
  static constexpr Kind value = Kind::Text;
};
template <>
struct KindOf<bool> {
  static constexpr Kind value = Kind::Bool;
};
template <>
struct KindOf<std::uint8_t> {
  static constexpr Kind value = Kind::U8;
};
template <>
struct KindOf<std::int8_t> {
  static constexpr Kind value = Kind::I8;
};
template <>
struct KindOf<std::uint16_t> {
  static constexpr Kind value = Kind::U16;
};
template <>
struct KindOf<std::uint32_t> {
  static constexpr Kind value = Kind::U32;
};
template <>
struct KindOf<std::int32_t> {
  static constexpr Kind value = Kind::I32;
};
template <>
struct KindOf<std::uint64_t> {
  static constexpr Kind value = Kind::U64;
};
template <>
struct KindOf<double> {
  static constexpr Kind value = Kind::F64;
};
template <>
struct KindOf<field::U32Triples> {
  static constexpr Kind value = Kind::U32Triples;
};
template <>
struct KindOf<field::F64Triple> {
  static constexpr Kind value = Kind::F64Triple;
};
template <>
struct KindOf<ClientPayload> {
  static constexpr Kind value = Kind::Record;
};

template <typename T>
struct Unwrap {
  using type = T;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

template <typename M>
struct MemberTraits;
template <typename C, typename T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
void* access(void* record) {
  using Class = typename MemberTraits<decltype(M)>::Class;
  return &(static_cast<Class*>(record)->*M);
}

// A descriptor for member M; the kind follows from the member's C++ type, and the
// storage must be std::optional exactly when the field is not Required.
template <auto M, Presence P>
constexpr Field field(std::string_view key, std::string_view label, std::string_view quoted,
                      const Record* record = nullptr) {
  using Stored = typename MemberTraits<decltype(M)>::Type;
  using Value = typename Unwrap<Stored>::type;
  static_assert(std::is_same_v<Stored, Value> == (P == Presence::Required));
  return Field{key, label, quoted, KindOf<Value>::value, P, &access<M>, record};
}

// field<M, P>(KEY, label): the key as a literal, with its written form made alongside.
#define TALLY_FIELD(member, presence, key, label) \
  ::tally::schema::field<member, presence>(key, label, ",\"" key "\":")

// The record schemas (defined in schema.cpp).
extern const Record kClientPayload;
extern const Record kClientMessage;
extern const Record kInitFrame;
extern const Record kFilterFrame;
extern const Record kFilterAck;
extern const Record kMessageAck;
extern const Record kConfig;

template <typename T>
const Record& record_of();

}  // namespace tally::schema
