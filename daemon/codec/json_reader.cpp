// Typed JSON reading: RapidJSON's SAX reader over the input bytes, with a handler
// that maps events onto record fields through the descriptor tables.
#include <fast_float/fast_float.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "codec/schema.h"

namespace tally {
namespace {

using schema::Field;
using schema::Kind;
using schema::Record;

constexpr unsigned kMaxDepth = 127;  // objects and arrays, the outermost counting as 1

// What receives the next value.
struct Slot {
  Kind kind = Kind::Record;
  bool skip = true;   // unknown key: the value is read and dropped
  bool list = false;  // a std::vector of `record` (root of ClientMessages)
  Presence presence = Presence::Required;
  void* storage = nullptr;  // T or std::optional<T>, as `presence` says
  const Record* record = nullptr;
};

enum class Context : std::uint8_t {
  Object,     // record as object: keys select fields
  Array,      // record as array: position selects fields
  List,       // array of records
  Triples,    // RI15: array of triples
  Triple,     // one [a, b, c] of RI15
  F64Triple,  // OI1
  Skip,       // inside an unknown value; `index` counts open containers
};

struct Frame {
  Context context;
  std::uint32_t index = 0;  // Array/List/Triple/F64Triple: values so far; Skip: depth
  const Record* record = nullptr;
  void* target = nullptr;  // the record, vector, or triple being filled
  std::array<std::uint64_t, 2> seen{};
  Slot pending;  // Object: the slot chosen by the last key
};

// Schema nesting is at most list > message > payload > RI15 > triple; unknown values
// of any depth use one Skip frame. Room for a few more.
constexpr std::size_t kMaxFrames = 8;

const char* expected_text(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a string";
    case Kind::Bool:
      return "a boolean";
    case Kind::U8:
      return "u8";
    case Kind::I8:
      return "i8";
    case Kind::U16:
      return "u16";
    case Kind::U32:
      return "u32";
    case Kind::I32:
      return "i32";
    case Kind::U64:
      return "u64";
    case Kind::F64:
      return "f64";
    case Kind::U32Triples:
      return "a sequence";
    case Kind::F64Triple:
      return "an array of length 3";
    case Kind::Record:
      return "a struct";
  }
  return "a value";
}

template <typename T>
T& emplace(const Slot& slot) {
  if (slot.presence == Presence::Required) return *static_cast<T*>(slot.storage);
  return static_cast<std::optional<T>*>(slot.storage)->emplace();
}

template <typename T>
void assign(const Slot& slot, T value) {
  if (slot.presence == Presence::Required) {
    *static_cast<T*>(slot.storage) = std::move(value);
  } else {
    *static_cast<std::optional<T>*>(slot.storage) = std::move(value);
  }
}

// RapidJSON turns a \uDC00-\uDFFF escape without a leading surrogate into the bytes
// ED B0..BF xx, which are not UTF-8. Raw bytes like these never get this far: the
// reader validates the input's encoding.
// Keys are short: an inline byte compare beats a call to memcmp.
inline bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool has_lone_surrogate(const char* text, std::size_t length) {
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

class TypedHandler {
 public:
  TypedHandler(Slot root, std::size_t size_hint) : size_hint_(size_hint) { root_ = root; }

  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

  // ---- RapidJSON handler interface ----
  bool Null() {
    const Slot* slot = next();
    if (slot == nullptr) return false;
    const Slot& s = *slot;
    if (s.skip) return true;
    if (s.presence == Presence::Required) return type_error(s, "null");
    clear(s);
    return true;
  }
  bool Bool(bool b) {
    const Slot* slot = next();
    if (slot == nullptr) return false;
    const Slot& s = *slot;
    if (s.skip) return true;
    if (s.kind != Kind::Bool || s.list)
      return type_error(s, b ? "boolean `true`" : "boolean `false`");
    assign<bool>(s, b);
    return true;
  }
  // Numbers come through RawNumber; the reader's interface still names these.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return integer(false, u); }
  bool Int64(std::int64_t i) {
    return integer(i < 0,
                   i < 0 ? 0u - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i));
  }
  bool Uint64(std::uint64_t u) { return integer(false, u); }
  bool Double(double d) {
    const Slot* slot = next();
    if (slot == nullptr) return false;
    const Slot& s = *slot;
    if (s.skip) return true;
    if (s.kind != Kind::F64 || s.list) {
      std::string unexpected = "floating point `";
      append_json_number(unexpected, d);
      unexpected += '`';
      return type_error(s, unexpected);
    }
    assign<double>(s, d);
    return true;
  }
  // Numbers arrive as their text (the reader still checks the grammar and refuses a
  // positive exponent beyond double's range) and are converted here: the reader's own
  // full-precision conversion reads outside its power table for long fractions.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    std::string_view number(text, length);
    bool minus = !number.empty() && number.front() == '-';
    std::string_view digits = minus ? number.substr(1) : number;
    if (digits.find_first_of(".eE") == std::string_view::npos) {
      std::uint64_t magnitude = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      constexpr std::uint64_t kMinInt64Magnitude = std::uint64_t{1} << 63;
      if (error == std::errc{} && end == digits.data() + digits.size() &&
          (!minus || magnitude <= kMinInt64Magnitude)) {
        return integer(minus && magnitude != 0, magnitude);
      }
      // Beyond 64 bits: a floating-point number, as the reader reports one.
    }
    return Double(to_double(number));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const Slot* slot = next();
    if (slot == nullptr) return false;
    const Slot& s = *slot;
    if (s.skip) return true;
    if (s.kind != Kind::Text || s.list) {
      std::string unexpected = "string ";
      append_json_string(unexpected, std::string_view(text, length).substr(0, 64));
      return type_error(s, unexpected);
    }
    // Only kept strings are checked: skipped values and unknown keys are dropped anyway.
    if (has_lone_surrogate(text, length)) return fail("lone surrogate in hex escape");
    emplace<std::string>(s).assign(text, length);
    return true;
  }
  bool StartObject() { return open(false); }
  bool StartArray() { return open(true); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    Frame& f = frames_[depth_frames_ - 1];
    if (f.context == Context::Skip) return true;
    // Only an Object frame receives keys.
    std::string_view key(text, length);
    const Record& r = *f.record;
    int index = -1;
    // Clients usually send keys in declaration order: try the next one first.
    std::uint32_t guess = f.index;
    if (guess < r.fields.size() && same_key(r.fields[guess].key, key)) {
      index = static_cast<int>(guess);
    } else {
      index = schema::find_key(r, key);
    }
    if (index < 0) {
      f.pending = Slot{};
      return true;
    }
    auto bit = static_cast<std::uint32_t>(index);
    std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if (f.seen[bit / 64] & mask) return fail("duplicate field `" + std::string(key) + "`");
    f.seen[bit / 64] |= mask;
    f.index = bit + 1;
    f.pending = field_slot(r.fields[bit], f.target);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  static Slot field_slot(const Field& f, void* record) {
    Slot s;
    s.kind = f.kind;
    s.skip = false;
    s.presence = f.presence;
    s.storage = f.member(record);
    s.record = f.record;
    return s;
  }

  static Slot element_slot(Kind kind, void* storage) {
    Slot s;
    s.kind = kind;
    s.skip = false;
    s.storage = storage;
    return s;
  }

  // Correctly rounded; an out-of-range value becomes 0 or infinity as strtod gives it.
  // fast_float: libc++ has no floating-point std::from_chars.
  static double to_double(std::string_view number) {
    double value = 0;
    auto [end, error] = fast_float::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc{} && end == number.data() + number.size()) return value;
    std::string terminated(number);
    return std::strtod(terminated.c_str(), nullptr);
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool type_error(const Slot& s, const std::string& unexpected) {
    std::string expected;
    if (s.list) {
      expected = "a sequence";
    } else if (s.kind == Kind::Record) {
      expected = "struct " + std::string(s.record->name);
    } else {
      expected = expected_text(s.kind);
    }
    return fail("invalid type: " + unexpected + ", expected " + expected);
  }

  static std::string length_expectation(const Record& r) {
    std::string text = "struct " + std::string(r.name) + " with " + std::to_string(r.fields.size());
    text += r.fields.size() == 1 ? " element" : " elements";
    return text;
  }

  // The slot for the next value in the current context; null after an error.
  [[gnu::always_inline]] const Slot* next() {
    if (depth_frames_ == 0) {
      if (root_taken_) return fail_slot("trailing characters");
      root_taken_ = true;
      return &root_;
    }
    Frame& f = frames_[depth_frames_ - 1];
    switch (f.context) {
      case Context::Object:
        return &f.pending;
      case Context::Array: {
        const Record& r = *f.record;
        if (f.index >= r.fields.size()) {
          return fail_slot("invalid length " + std::to_string(f.index + 1) + ", expected " +
                           length_expectation(r));
        }
        scratch_ = field_slot(r.fields[f.index], f.target);
        ++f.index;
        return &scratch_;
      }
      case Context::List:
        scratch_ = Slot{};
        scratch_.skip = false;
        scratch_.kind = Kind::Record;
        scratch_.record = f.record;
        scratch_.storage = nullptr;  // appended when the element opens
        ++f.index;
        return &scratch_;
      case Context::Triples:
        scratch_ = element_slot(Kind::F64Triple, nullptr);  // an inner triple: only `[` fits
        return &scratch_;
      case Context::Triple:
        if (f.index >= 3) return fail_slot("invalid length 4, expected an array of length 3");
        scratch_ = element_slot(Kind::U32,
                                &(*static_cast<std::array<std::uint32_t, 3>*>(f.target))[f.index]);
        ++f.index;
        return &scratch_;
      case Context::F64Triple:
        if (f.index >= 3) return fail_slot("invalid length 4, expected an array of length 3");
        scratch_ = element_slot(Kind::F64, &(*static_cast<field::F64Triple*>(f.target))[f.index]);
        ++f.index;
        return &scratch_;
      case Context::Skip:
        return &kSkipSlot;
    }
    return fail_slot("internal state");
  }

  const Slot* fail_slot(std::string message) {
    fail(std::move(message));
    return nullptr;
  }

  bool push(Context context, const Record* record, void* target) {
    if (depth_frames_ == kMaxFrames) return fail("recursion limit exceeded");
    Frame& f = frames_[depth_frames_++];
    f.context = context;
    f.index = 0;
    f.record = record;
    f.target = target;
    f.seen = {};
    f.pending = Slot{};
    return true;
  }

  bool open(bool array) {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    if (depth_frames_ > 0 && frames_[depth_frames_ - 1].context == Context::Skip) {
      ++frames_[depth_frames_ - 1].index;
      return true;
    }
    const Slot* slot = next();
    if (slot == nullptr) return false;
    const Slot& s = *slot;
    if (s.skip)
      return push(Context::Skip, nullptr, nullptr) && (++frames_[depth_frames_ - 1].index, true);
    const char* unexpected = array ? "sequence" : "map";
    if (depth_frames_ > 0 && frames_[depth_frames_ - 1].context == Context::Triples) {
      if (!array) return type_error(element_slot(Kind::F64Triple, nullptr), unexpected);
      auto* triples = static_cast<field::U32Triples*>(frames_[depth_frames_ - 1].target);
      return push(Context::Triple, nullptr, &triples->emplace_back());
    }
    if (s.list) {
      if (!array) return type_error(s, unexpected);
      // One allocation for the usual batch instead of a growth (and a move of every
      // record) per doubling. A realistic record takes at least 512 bytes of text;
      // the bound keeps a long frame of small records from reserving much ahead.
      s.record->list_reserve(s.storage,
                             std::min<std::size_t>(size_hint_ / 512 + 1, kMaxListReserve));
      return push(Context::List, s.record, s.storage);
    }
    switch (s.kind) {
      case Kind::Record: {
        void* target = s.storage;
        if (target == nullptr) {  // element of a List
          Frame& list = frames_[depth_frames_ - 1];
          target = list.record->list_append(list.target);
        }
        return push(array ? Context::Array : Context::Object, s.record, target);
      }
      case Kind::U32Triples: {
        if (!array) return type_error(s, unexpected);
        auto& triples = emplace<field::U32Triples>(s);
        triples.reserve(4);  // a few triples are usual: one allocation
        return push(Context::Triples, nullptr, &triples);
      }
      case Kind::F64Triple:
        if (!array) return type_error(s, unexpected);
        return push(Context::F64Triple, nullptr, &emplace<field::F64Triple>(s));
      default:
        return type_error(s, unexpected);
    }
  }

  bool close() {
    --depth_;
    Frame& f = frames_[depth_frames_ - 1];
    switch (f.context) {
      case Context::Skip:
        if (--f.index > 0) return true;
        break;
      case Context::Object: {
        const Record& r = *f.record;
        for (std::size_t w = 0; w < 2; ++w) {
          std::uint64_t missing = r.required[w] & ~f.seen[w];
          if (missing != 0) {
            std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(missing));
            return fail("missing field `" + std::string(r.fields[i].key) + "`");
          }
        }
        break;
      }
      case Context::Array:
        if (f.index < f.record->fields.size()) {
          return fail("invalid length " + std::to_string(f.index) + ", expected " +
                      length_expectation(*f.record));
        }
        break;
      case Context::Triple:
      case Context::F64Triple:
        if (f.index < 3) {
          return fail("invalid length " + std::to_string(f.index) +
                      ", expected an array of length 3");
        }
        break;
      case Context::List:
      case Context::Triples:
        break;
    }
    --depth_frames_;
    return true;
  }

  bool integer(bool negative, std::uint64_t magnitude) {
    const Slot* slot = next();
    if (slot == nullptr) return false;
    const Slot& s = *slot;
    if (s.skip) return true;
    if (s.list) return integer_type_error(s, negative, magnitude);
    auto in_unsigned = [&](std::uint64_t max) {
      return !negative || magnitude == 0 ? magnitude <= max : false;
    };
    auto in_signed = [&](std::uint64_t max_positive) {
      return negative ? magnitude <= max_positive + 1 : magnitude <= max_positive;
    };
    auto as_signed = [&]() -> std::int64_t {
      return negative ? static_cast<std::int64_t>(0u - magnitude)
                      : static_cast<std::int64_t>(magnitude);
    };
    switch (s.kind) {
      case Kind::U8:
        if (!in_unsigned(0xff)) return range_error(s, negative, magnitude);
        assign<std::uint8_t>(s, static_cast<std::uint8_t>(magnitude));
        return true;
      case Kind::U16:
        if (!in_unsigned(0xffff)) return range_error(s, negative, magnitude);
        assign<std::uint16_t>(s, static_cast<std::uint16_t>(magnitude));
        return true;
      case Kind::U32:
        if (!in_unsigned(0xffffffffu)) return range_error(s, negative, magnitude);
        assign<std::uint32_t>(s, static_cast<std::uint32_t>(magnitude));
        return true;
      case Kind::U64:
        if (!in_unsigned(std::numeric_limits<std::uint64_t>::max()))
          return range_error(s, negative, magnitude);
        assign<std::uint64_t>(s, magnitude);
        return true;
      case Kind::I8:
        if (!in_signed(127)) return range_error(s, negative, magnitude);
        assign<std::int8_t>(s, static_cast<std::int8_t>(as_signed()));
        return true;
      case Kind::I32:
        if (!in_signed(0x7fffffff)) return range_error(s, negative, magnitude);
        assign<std::int32_t>(s, static_cast<std::int32_t>(as_signed()));
        return true;
      case Kind::F64:
        assign<double>(s,
                       negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude));
        return true;
      default:
        return integer_type_error(s, negative, magnitude);
    }
  }

  static std::string integer_text(bool negative, std::uint64_t magnitude) {
    return std::string(negative ? "-" : "") + std::to_string(magnitude);
  }

  bool integer_type_error(const Slot& s, bool negative, std::uint64_t magnitude) {
    return type_error(s, "integer `" + integer_text(negative, magnitude) + "`");
  }

  bool range_error(const Slot& s, bool negative, std::uint64_t magnitude) {
    return fail("invalid value: integer `" + integer_text(negative, magnitude) + "`, expected " +
                expected_text(s.kind));
  }

  // null on an optional field: absent.
  static void clear(const Slot& s) {
    switch (s.kind) {
      case Kind::Text:
        static_cast<std::optional<std::string>*>(s.storage)->reset();
        break;
      case Kind::Bool:
        static_cast<std::optional<bool>*>(s.storage)->reset();
        break;
      case Kind::U8:
        static_cast<std::optional<std::uint8_t>*>(s.storage)->reset();
        break;
      case Kind::I8:
        static_cast<std::optional<std::int8_t>*>(s.storage)->reset();
        break;
      case Kind::U16:
        static_cast<std::optional<std::uint16_t>*>(s.storage)->reset();
        break;
      case Kind::U32:
        static_cast<std::optional<std::uint32_t>*>(s.storage)->reset();
        break;
      case Kind::I32:
        static_cast<std::optional<std::int32_t>*>(s.storage)->reset();
        break;
      case Kind::U64:
        static_cast<std::optional<std::uint64_t>*>(s.storage)->reset();
        break;
      case Kind::F64:
        static_cast<std::optional<double>*>(s.storage)->reset();
        break;
      case Kind::U32Triples:
        static_cast<std::optional<field::U32Triples>*>(s.storage)->reset();
        break;
      case Kind::F64Triple:
        static_cast<std::optional<field::F64Triple>*>(s.storage)->reset();
        break;
      case Kind::Record:
        break;  // records are never optional
    }
  }

  static constexpr Slot kSkipSlot{};
  static constexpr std::size_t kMaxListReserve = 1024;
  std::size_t size_hint_;  // bytes of input text
  Slot root_;
  Slot scratch_;
  bool root_taken_ = false;
  unsigned depth_ = 0;
  std::size_t depth_frames_ = 0;
  std::array<Frame, kMaxFrames> frames_;
  std::string error_;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

JsonError make_error(std::string_view text, std::size_t offset, std::string what) {
  if (offset > text.size()) offset = text.size();
  JsonError error;
  error.what = std::move(what);
  error.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = offset - line_start + 1;
  return error;
}

// Strips RapidJSON's full stop: "Invalid value." -> "Invalid value".
std::string reader_message(rapidjson::ParseErrorCode code) {
  std::string text = rapidjson::GetParseError_En(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

namespace detail {

std::optional<JsonError> read_into(std::string_view text, const schema::Record& record,
                                   void* target, bool list) {
  Slot root;
  root.skip = false;
  root.kind = Kind::Record;
  root.list = list;
  root.record = &record;
  root.storage = target;
  TypedHandler handler(root, text.size());
  // Parsed in place on a copy: strings are unescaped and numbers handed over where
  // they stand, instead of each being copied to the reader's stack first.
  // The in-place stream stops only at a zero byte and reads a UTF-8 sequence whole,
  // so the copy ends in zero bytes enough for the longest sequence.
  constexpr std::size_t kZeroPadding = 8;
  std::string buffer;
  buffer.reserve(text.size() + kZeroPadding);
  buffer.append(text).append(kZeroPadding, '\0');
  rapidjson::InsituStringStream stream(buffer.data());
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (result.IsError()) {
    std::string what = handler.failed() ? handler.error() : reader_message(result.Code());
    return make_error(text, result.Offset(), std::move(what));
  }
  std::size_t end = stream.Tell();
  while (end < text.size() && is_json_whitespace(text[end])) ++end;
  if (end != text.size()) return make_error(text, end, "trailing characters");
  return std::nullopt;
}

}  // namespace detail

std::string JsonError::message() const {
  return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

template <typename T>
JsonResult<T> read_json(std::string_view text) {
  T record{};
  if (auto error = detail::read_into(text, schema::record_of<T>(), &record, false)) {
    return fail(std::move(*error));
  }
  return record;
}

template <>
JsonResult<ClientMessages> read_json<ClientMessages>(std::string_view text) {
  ClientMessages messages;
  if (auto error = detail::read_into(text, schema::kClientMessage, &messages, true)) {
    return fail(std::move(*error));
  }
  return messages;
}

template JsonResult<ClientPayload> read_json<ClientPayload>(std::string_view);
template JsonResult<ClientMessage> read_json<ClientMessage>(std::string_view);
template JsonResult<InitFrame> read_json<InitFrame>(std::string_view);
template JsonResult<FilterFrame> read_json<FilterFrame>(std::string_view);
template JsonResult<FilterAck> read_json<FilterAck>(std::string_view);
template JsonResult<MessageAck> read_json<MessageAck>(std::string_view);
template JsonResult<Config> read_json<Config>(std::string_view);

}  // namespace tally
