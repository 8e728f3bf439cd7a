// The field operations, one codec per stored C++ type: a new field type is one
// Codec<T> here. Internal to the codec (schema.cpp builds the tables from it) and to
// runtime/config.cpp, which builds the configuration's table.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/schema.h"
#include "codec/writer.h"

namespace tally::schema {

// A Codec<T> has `expected` (the text of reading errors), `write` and `render`, and the
// reading events its JSON form takes: boolean, integer, number, string, or open with
// element and finish for containers. Events it lacks are WrongType.
template <typename T>
struct Codec;

template <typename T>
const Type* type_of();

inline void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}
inline void append_integer(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// RapidJSON turns a \uDC00-\uDFFF escape without a leading surrogate into the bytes
// ED B0..BF xx, which are not UTF-8. Raw bytes like these never get this far: the
// reader validates the input's encoding.
inline bool has_lone_surrogate(const char* text, std::size_t length) {
  // Most strings are ASCII: look at 8 bytes at a time for any byte >= 0x80 first.
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    if (word & 0x8080808080808080ull) break;
  }
  for (; i + 1 < length; ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xed &&
        (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0xa0) {
      return true;
    }
  }
  return false;
}

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static Outcome string(std::string& value, const char* text, std::size_t length) {
    // Only kept strings are checked: skipped values and unknown keys are dropped anyway.
    if (has_lone_surrogate(text, length)) return Outcome::LoneSurrogate;
    value.assign(text, length);
    return Outcome::Ok;
  }
  // An absent field's string is built at its length in one step.
  static Outcome string(std::optional<std::string>& value, const char* text, std::size_t length) {
    if (has_lone_surrogate(text, length)) return Outcome::LoneSurrogate;
    value.emplace(text, length);
    return Outcome::Ok;
  }
  static void write(Writer& out, const std::string& value) { out.string(value); }
  static void render(std::string& out, const std::string& value) { render_string(out, value); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Outcome boolean(bool& value, bool b) {
    value = b;
    return Outcome::Ok;
  }
  static void write(Writer& out, bool value) {
    out.put(value ? std::string_view("true") : std::string_view("false"));
  }
  static void render(std::string& out, bool value) { out += value ? "true" : "false"; }
};

template <typename T>
constexpr std::string_view kIntegerName = "";
template <>
inline constexpr std::string_view kIntegerName<std::uint8_t> = "u8";
template <>
inline constexpr std::string_view kIntegerName<std::int8_t> = "i8";
template <>
inline constexpr std::string_view kIntegerName<std::uint16_t> = "u16";
template <>
inline constexpr std::string_view kIntegerName<std::uint32_t> = "u32";
template <>
inline constexpr std::string_view kIntegerName<std::int32_t> = "i32";
template <>
inline constexpr std::string_view kIntegerName<std::uint64_t> = "u64";

// Integers: JSON integers within the type's range; no fraction or exponent.
template <typename T>
requires(!kIntegerName<T>.empty()) struct Codec<T> {
  static constexpr std::string_view expected = kIntegerName<T>;
  static Outcome integer(T& value, bool negative, std::uint64_t magnitude) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if constexpr (std::is_unsigned_v<T>) {
      if (negative && magnitude != 0) return Outcome::OutOfRange;
      if (magnitude > kMax) return Outcome::OutOfRange;
      value = static_cast<T>(magnitude);
    } else {
      if (negative ? magnitude > kMax + 1 : magnitude > kMax) return Outcome::OutOfRange;
      value = static_cast<T>(negative ? static_cast<std::int64_t>(0u - magnitude)
                                      : static_cast<std::int64_t>(magnitude));
    }
    return Outcome::Ok;
  }
  static void write(Writer& out, T value) { out.integer(+value); }
  static void render(std::string& out, T value) {
    if constexpr (std::is_unsigned_v<T>) {
      append_integer(out, std::uint64_t{value});
    } else {
      append_integer(out, std::int64_t{value});
    }
  }
};

// Doubles: any JSON number.
template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static Outcome integer(double& value, bool negative, std::uint64_t magnitude) {
    value = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
    return Outcome::Ok;
  }
  static Outcome number(double& value, double d) {
    value = d;
    return Outcome::Ok;
  }
  static void write(Writer& out, double value) { out.number(value); }
  static void render(std::string& out, double value) { append_json_number(out, value); }
};

// Exactly three values: [a, b, c].
template <typename E>
struct Codec<std::array<E, 3>> {
  using Triple = std::array<E, 3>;
  static constexpr std::string_view expected = "an array of length 3";
  static Opened open(Triple& value, bool array, std::size_t) {
    if (!array) return {};
    return {type_of<Triple>(), &value};
  }
  static Outcome element(Triple& value, std::uint32_t index, Slot& slot) {
    if (index >= 3) return Outcome::TooLong;
    slot = Slot{type_of<E>(), &value[index]};
    return Outcome::Ok;
  }
  static Outcome finish(std::uint32_t count) { return count < 3 ? Outcome::TooShort : Outcome::Ok; }
  static void write(Writer& out, const Triple& value) {
    out.put('[');
    Codec<E>::write(out, value[0]);
    out.put(',');
    Codec<E>::write(out, value[1]);
    out.put(',');
    Codec<E>::write(out, value[2]);
    out.put(']');
  }
  static void render(std::string& out, const Triple& value) {
    out += '[';
    Codec<E>::render(out, value[0]);
    out += ", ";
    Codec<E>::render(out, value[1]);
    out += ", ";
    Codec<E>::render(out, value[2]);
    out += ']';
  }
};

// Lists of any length.
template <typename E>
struct Codec<std::vector<E>> {
  using List = std::vector<E>;
  static constexpr std::string_view expected = "a sequence";
  // One allocation for the usual batch instead of a growth (and a move of every
  // record) per doubling. A realistic record takes at least 384 bytes of text (440
  // is usual); the bound keeps a long frame of small records from reserving much
  // ahead.
  static constexpr std::size_t kMinRecordText = 384;
  static constexpr std::size_t kMaxRecordReserve = 1024;
  static Opened open(List& value, bool array, std::size_t size_hint) {
    if (!array) return {};
    if constexpr (kIsRecord<E>) {
      value.reserve(std::min<std::size_t>(size_hint / kMinRecordText + 1, kMaxRecordReserve));
    } else {
      value.reserve(4);  // a few elements are usual: one allocation
    }
    return {type_of<List>(), &value};
  }
  static Outcome element(List& value, std::uint32_t, Slot& slot) {
    slot = Slot{type_of<E>(), &value.emplace_back()};
    return Outcome::Ok;
  }
  static Outcome finish(std::uint32_t) { return Outcome::Ok; }
  static void write(Writer& out, const List& value) {
    out.put('[');
    bool first = true;
    for (const E& element : value) {
      if (!first) out.put(',');
      first = false;
      Codec<E>::write(out, element);
    }
    out.put(']');
  }
  static void render(std::string& out, const List& value) {
    out += '[';
    bool first = true;
    for (const E& element : value) {
      if (!first) out += ", ";
      first = false;
      Codec<E>::render(out, element);
    }
    out += ']';
  }
};

// A list of messages handed on one by one (records.h): each element is read into the
// one `current` record, which goes to `each` when the next element begins; the last one
// goes after the whole text has been read. Reads like a list of ClientMessage.
template <>
struct Codec<MessageStream> {
  static constexpr std::string_view expected = Codec<std::vector<ClientMessage>>::expected;
  static Opened open(MessageStream& value, bool array, std::size_t) {
    if (!array) return {};
    return {type_of<MessageStream>(), &value};
  }
  static Outcome element(MessageStream& value, std::uint32_t index, Slot& slot) {
    if (index > 0) {
      ++value.handed;
      if (!value.each(value.context, value.current)) {
        value.stopped = true;
        return Outcome::TooLong;  // ends the reading; the caller knows why
      }
      value.current = ClientMessage{};
    }
    value.holding = true;
    slot = Slot{type_of<ClientMessage>(), &value.current};
    return Outcome::Ok;
  }
  static Outcome finish(std::uint32_t) { return Outcome::Ok; }
  static void write(Writer& out, const MessageStream&) {
    out.put('[');
    out.put(']');
  }
  static void render(std::string& out, const MessageStream&) { out += "[..]"; }
};

// Records: an object whose keys select fields, or an array of every field in order.
template <typename R>
requires kIsRecord<R>
struct Codec<R> {
  static constexpr std::string_view expected = "";  // "struct <name>", from the record
  static constexpr const Record* record = kRecordOf<R>;
  static Opened open(R& value, bool, std::size_t) { return {type_of<R>(), &value}; }
  static void write(Writer& out, const R& value) { write_record(out, *record, &value); }
  static void render(std::string& out, const R& value) { render_record(out, *record, &value); }
};

// Which events a codec takes.
template <typename T>
concept TakesClear = requires(T& v) {
  Codec<T>::clear(v);
};
template <typename T>
concept TakesBoolean = requires(T& v, bool b) {
  Codec<T>::boolean(v, b);
};
template <typename T>
concept TakesInteger = requires(T& v, bool negative, std::uint64_t magnitude) {
  Codec<T>::integer(v, negative, magnitude);
};
template <typename T>
concept TakesNumber = requires(T& v, double d) {
  Codec<T>::number(v, d);
};
template <typename T>
concept TakesString = requires(T& v, const char* text, std::size_t length) {
  Codec<T>::string(v, text, length);
};
template <typename T>
concept Opens = requires(T& v, bool array, std::size_t size_hint) {
  Codec<T>::open(v, array, size_hint);
};
template <typename T>
concept HasElements = requires(T& v, std::uint32_t index, Slot& slot) {
  Codec<T>::element(v, index, slot);
  Codec<T>::finish(index);
};
template <typename T>
concept MayBeAbsent = requires(const T& v) {
  Codec<T>::present(v);
};

// Fields that may be absent: `null` clears them, anything else reads into the value.
template <typename T>
struct Codec<std::optional<T>> {
  using Inner = Codec<T>;
  static constexpr std::string_view expected = Inner::expected;
  static Outcome clear(std::optional<T>& value) {
    value.reset();
    return Outcome::Ok;
  }
  static bool present(const std::optional<T>& value) { return value.has_value(); }
  static Outcome boolean(std::optional<T>& value, bool b) requires TakesBoolean<T> {
    return Inner::boolean(value.emplace(), b);
  }
  static Outcome integer(std::optional<T>& value, bool negative,
                         std::uint64_t magnitude) requires TakesInteger<T> {
    return Inner::integer(value.emplace(), negative, magnitude);
  }
  static Outcome number(std::optional<T>& value, double d) requires TakesNumber<T> {
    return Inner::number(value.emplace(), d);
  }
  static Outcome string(std::optional<T>& value, const char* text,
                        std::size_t length) requires TakesString<T> {
    if constexpr (requires { Inner::string(value, text, length); }) {
      return Inner::string(value, text, length);
    } else {
      return Inner::string(value.emplace(), text, length);
    }
  }
  static Opened open(std::optional<T>& value, bool array, std::size_t size_hint) requires Opens<T> {
    return Inner::open(value.emplace(), array, size_hint);
  }
  static void write(Writer& out, const std::optional<T>& value) { Inner::write(out, *value); }
  static void render(std::string& out, const std::optional<T>& value) {
    if (!value) {
      out += "None";
      return;
    }
    out += "Some(";
    Inner::render(out, *value);
    out += ')';
  }
};

// The type-erased operations of T: its codec's, or the defaults for what it lacks.
namespace ops {

template <typename T>
Outcome clear(void* storage) {
  if constexpr (TakesClear<T>) {
    return Codec<T>::clear(*static_cast<T*>(storage));
  } else {
    return Outcome::WrongType;  // a value is required
  }
}
template <typename T>
Outcome boolean(void* storage, bool b) {
  if constexpr (TakesBoolean<T>) {
    return Codec<T>::boolean(*static_cast<T*>(storage), b);
  } else {
    return Outcome::WrongType;
  }
}
template <typename T>
Outcome integer(void* storage, bool negative, std::uint64_t magnitude) {
  if constexpr (TakesInteger<T>) {
    return Codec<T>::integer(*static_cast<T*>(storage), negative, magnitude);
  } else {
    return Outcome::WrongType;
  }
}
template <typename T>
Outcome number(void* storage, double d) {
  if constexpr (TakesNumber<T>) {
    return Codec<T>::number(*static_cast<T*>(storage), d);
  } else {
    return Outcome::WrongType;
  }
}
template <typename T>
Outcome string(void* storage, const char* text, std::size_t length) {
  if constexpr (TakesString<T>) {
    return Codec<T>::string(*static_cast<T*>(storage), text, length);
  } else {
    return Outcome::WrongType;
  }
}
template <typename T>
Opened open(void* storage, bool array, std::size_t size_hint) {
  if constexpr (Opens<T>) {
    return Codec<T>::open(*static_cast<T*>(storage), array, size_hint);
  } else {
    return {};  // a scalar
  }
}
template <typename T>
Outcome element(void* container, std::uint32_t index, Slot& slot) {
  if constexpr (HasElements<T>) {
    return Codec<T>::element(*static_cast<T*>(container), index, slot);
  } else {
    return Outcome::WrongType;
  }
}
template <typename T>
Outcome finish(std::uint32_t count) {
  if constexpr (HasElements<T>) {
    return Codec<T>::finish(count);
  } else {
    return Outcome::Ok;
  }
}
template <typename T>
[[gnu::always_inline]] inline bool present_value(const T& value) {
  if constexpr (MayBeAbsent<T>) {
    return Codec<T>::present(value);
  } else {
    return true;
  }
}
template <typename T>
bool present(const void* storage) {
  return present_value(*static_cast<const T*>(storage));
}
template <typename T>
void write(Writer& out, const void* storage) {
  Codec<T>::write(out, *static_cast<const T*>(storage));
}
template <typename T>
void render(std::string& out, const void* storage) {
  Codec<T>::render(out, *static_cast<const T*>(storage));
}

}  // namespace ops

template <typename T>
inline constexpr Type kTypeOf{
    .expected = Codec<T>::expected,
    .record = kRecordOf<T>,
    .clear = &ops::clear<T>,
    .boolean = &ops::boolean<T>,
    .integer = &ops::integer<T>,
    .number = &ops::number<T>,
    .string = &ops::string<T>,
    .open = &ops::open<T>,
    .element = &ops::element<T>,
    .finish = &ops::finish<T>,
    .present = &ops::present<T>,
    .write = &ops::write<T>,
    .render = &ops::render<T>,
};

template <typename T>
const Type* type_of() {
  return &kTypeOf<T>;
}

template <typename M>
struct MemberTraits;
template <typename C, typename T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
void* member(void* record) {
  using Class = typename MemberTraits<decltype(M)>::Class;
  return &(static_cast<Class*>(record)->*M);
}

template <auto M>
bool write_member(Writer& out, const void* record, std::string_view key) {
  using Class = typename MemberTraits<decltype(M)>::Class;
  using Stored = typename MemberTraits<decltype(M)>::Type;
  const Stored& value = static_cast<const Class*>(record)->*M;
  if (!ops::present_value(value)) return false;
  out.put(key);
  Codec<Stored>::write(out, value);
  return true;
}

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A descriptor for member M; its operations follow from the member's C++ type, and
// the storage must be std::optional exactly when the field is not Required.
template <auto M, Presence P>
constexpr Field field(std::string_view key, std::string_view label, std::string_view quoted) {
  using Stored = typename MemberTraits<decltype(M)>::Type;
  static_assert(kIsOptional<Stored> == (P != Presence::Required));
  return Field{key, label, quoted, P, &kTypeOf<Stored>, &member<M>, &write_member<M>};
}

// field<M, P>(KEY, label): the key as a literal, with its written form made alongside.
#define TALLY_FIELD(member, presence, key, label) \
  ::tally::schema::field<member, presence>(key, label, ",\"" key "\":")

}  // namespace tally::schema

// The record operations of records.h over a type's table. The codec instantiates them
// for its records; a module that describes a record of its own (the configuration)
// gives kRecordOf and kIsRecord for it and instantiates them itself.
namespace tally {

template <typename T>
JsonResult<T> read_json(std::string_view text) {
  T record{};
  if (auto error = schema::read_value(text, schema::kTypeOf<T>, &record)) {
    return fail(std::move(*error));
  }
  return record;
}

template <typename T>
void append_json(std::string& out, const T& record) {
  schema::write_value(out, schema::kTypeOf<T>, &record);
}

template <typename T>
void append_render(std::string& out, const T& record) {
  schema::render_value(out, schema::kTypeOf<T>, &record);
}

}  // namespace tally
