// Typed JSON reading: RapidJSON's SAX reader over the input bytes, with a handler
// that hands each event to the field operations of the value it fills.
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "codec/field_ops.h"
#include "codec/numbers.h"
#include "codec/schema.h"

namespace tally::schema {
namespace {

// The in-place text that the reader parses. Its own SkipWhitespace, found by
// argument-dependent lookup before the reader's generic one, is inline: compact JSON
// has no whitespace between tokens, and the reader asks before each one.
struct TextStream : rapidjson::InsituStringStream {
  explicit TextStream(char* text) : rapidjson::InsituStringStream(text) {}
};

[[gnu::always_inline]] inline bool is_json_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

[[gnu::always_inline]] inline void SkipWhitespace(TextStream& stream) {
  char* p = stream.src_;
  while (static_cast<unsigned char>(*p) <= ' ' && is_json_whitespace(*p)) ++p;
  stream.src_ = p;
}

}  // namespace
}  // namespace tally::schema

// Kept in registers by the reader's parse functions, as its own in-place stream is.
template <>
struct rapidjson::StreamTraits<tally::schema::TextStream> {
  enum { copyOptimization = 1 };
};

namespace tally {
namespace schema {

namespace {

constexpr unsigned kMaxDepth = 127;  // objects and arrays, the outermost counting as 1

enum class Context : std::uint8_t {
  Object,    // record as object: keys select fields
  Array,     // record as array: position selects fields
  Elements,  // any other container: its type gives the slot of each element
  Skip,      // inside an unknown value; `index` counts open containers
};

struct Frame {
  Context context;
  std::uint32_t index = 0;         // Array/Elements: values so far; Skip: depth
  const Record* record = nullptr;  // Object/Array
  const Type* type = nullptr;      // Elements
  void* target = nullptr;          // the record or container being filled
  FieldBits seen{};
  Slot pending;  // Object: the slot chosen by the last key
};

// Schema nesting is at most list > message > payload > RI15 > triple; unknown values
// of any depth use one Skip frame. Room for a few more.
constexpr std::size_t kMaxFrames = 8;

// "u8", "a string", "struct ClientPayload": what a value of `type` must look like.
std::string expected_text(const Type& type) {
  if (type.record != nullptr) return "struct " + std::string(type.record->name);
  return std::string(type.expected);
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
    if (s.type == nullptr) return true;
    return check(s.type->clear(s.storage), s, [] { return std::string("null"); });
  }
  bool Bool(bool b) {
    const Slot* slot = next();
    if (slot == nullptr) return false;
    const Slot& s = *slot;
    if (s.type == nullptr) return true;
    return check(s.type->boolean(s.storage, b), s,
                 [b] { return std::string(b ? "boolean `true`" : "boolean `false`"); });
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
    if (s.type == nullptr) return true;
    return check(s.type->number(s.storage, d), s, [d] {
      std::string unexpected = "floating point `";
      append_json_number(unexpected, d);
      unexpected += '`';
      return unexpected;
    });
  }
  // Numbers arrive as their text (the reader still checks the grammar and refuses a
  // positive exponent beyond double's range) and are converted here: the reader's own
  // full-precision conversion reads outside its power table for long fractions.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    std::string_view number(text, length);
    numbers::Integer value;
    if (numbers::read_integer(number, value)) return integer(value.negative, value.magnitude);
    return Double(numbers::to_double(number));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const Slot* slot = next();
    if (slot == nullptr) return false;
    const Slot& s = *slot;
    if (s.type == nullptr) return true;
    return check(s.type->string(s.storage, text, length), s, [text, length] {
      std::string unexpected = "string ";
      append_json_string(unexpected, std::string_view(text, length).substr(0, 64));
      return unexpected;
    });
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
      index = find_key(r, key);
    }
    if (index < 0) {
      f.pending = Slot{};
      return true;
    }
    auto bit = static_cast<std::uint32_t>(index);
    std::uint32_t mask = std::uint32_t{1} << (bit % 32);
    if (f.seen[bit / 32] & mask) [[unlikely]] {
      return duplicate_field(key);
    }
    f.seen[bit / 32] |= mask;
    f.index = bit + 1;
    f.pending = field_slot(r.fields[bit], f.target);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  static Slot field_slot(const Field& f, void* record) { return Slot{f.type, f.member(record)}; }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // The failures, out of line: their text building would otherwise widen the stack
  // frames and register saves of the calls made for every value.
  [[gnu::cold, gnu::noinline]] bool duplicate_field(std::string_view key) {
    return fail("duplicate field `" + std::string(key) + "`");
  }

  [[gnu::cold, gnu::noinline]] bool missing_field(const Frame& f) {
    const Record& r = *f.record;
    for (std::size_t w = 0; w < r.required.size(); ++w) {
      std::uint32_t missing = r.required[w] & ~f.seen[w];
      if (missing != 0) {
        std::size_t i = w * 32 + static_cast<std::size_t>(__builtin_ctz(missing));
        return fail("missing field `" + std::string(r.fields[i].key) + "`");
      }
    }
    return fail("internal state");
  }

  // A record read as an array, or a container of fixed length, ended early.
  [[gnu::cold, gnu::noinline]] bool too_short(const Frame& f) {
    std::string expected =
        f.context == Context::Array ? length_expectation(*f.record) : expected_text(*f.type);
    return fail("invalid length " + std::to_string(f.index) + ", expected " + expected);
  }

  [[gnu::cold, gnu::noinline]] const Slot* one_too_many(const Frame& f) {
    std::string expected =
        f.context == Context::Array ? length_expectation(*f.record) : expected_text(*f.type);
    return fail_slot("invalid length " + std::to_string(f.index + 1) + ", expected " + expected);
  }

  // Turns a field operation's outcome into the reader's answer; `unexpected`
  // describes the event for a type error.
  template <typename Describe>
  [[gnu::always_inline]] bool check(Outcome outcome, const Slot& s, Describe unexpected) {
    if (outcome == Outcome::Ok) [[likely]] {
      return true;
    }
    return refuse(outcome, s, unexpected());
  }

  [[gnu::noinline]] bool refuse(Outcome outcome, const Slot& s, const std::string& unexpected) {
    if (outcome == Outcome::LoneSurrogate) return fail("lone surrogate in hex escape");
    return type_error(*s.type, unexpected);
  }

  bool type_error(const Type& type, const std::string& unexpected) {
    return fail("invalid type: " + unexpected + ", expected " + expected_text(type));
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
        if (f.index >= r.fields.size()) [[unlikely]] {
          return one_too_many(f);
        }
        scratch_ = field_slot(r.fields[f.index], f.target);
        ++f.index;
        return &scratch_;
      }
      case Context::Elements:
        if (f.type->element(f.target, f.index, scratch_) != Outcome::Ok) [[unlikely]] {
          return one_too_many(f);
        }
        ++f.index;
        return &scratch_;
      case Context::Skip:
        return &kSkipSlot;
    }
    return fail_slot("internal state");
  }

  [[gnu::cold, gnu::noinline]] const Slot* fail_slot(std::string message) {
    fail(std::move(message));
    return nullptr;
  }

  bool push(Context context, const Record* record, const Type* type, void* target) {
    if (depth_frames_ == kMaxFrames) return fail("recursion limit exceeded");
    Frame& f = frames_[depth_frames_++];
    f.context = context;
    f.index = 0;
    f.record = record;
    f.type = type;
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
    if (s.type == nullptr) {
      return push(Context::Skip, nullptr, nullptr, nullptr) &&
             (++frames_[depth_frames_ - 1].index, true);
    }
    Opened opened = s.type->open(s.storage, array, size_hint_);
    if (opened.type == nullptr) return type_error(*s.type, array ? "sequence" : "map");
    if (opened.type->record != nullptr) {
      return push(array ? Context::Array : Context::Object, opened.type->record, nullptr,
                  opened.target);
    }
    return push(Context::Elements, nullptr, opened.type, opened.target);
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
        std::uint32_t missing = 0;
        for (std::size_t w = 0; w < r.required.size(); ++w) missing |= r.required[w] & ~f.seen[w];
        if (missing != 0) [[unlikely]] {
          return missing_field(f);
        }
        break;
      }
      case Context::Array:
        if (f.index < f.record->fields.size()) [[unlikely]] {
          return too_short(f);
        }
        break;
      case Context::Elements:
        if (f.type->finish(f.index) != Outcome::Ok) [[unlikely]] {
          return too_short(f);
        }
        break;
    }
    --depth_frames_;
    return true;
  }

  [[gnu::always_inline]] bool integer(bool negative, std::uint64_t magnitude) {
    const Slot* slot = next();
    if (slot == nullptr) return false;
    const Slot& s = *slot;
    if (s.type == nullptr) return true;
    Outcome outcome = s.type->integer(s.storage, negative, magnitude);
    if (outcome == Outcome::Ok) [[likely]] {
      return true;
    }
    return integer_refused(outcome, s, negative, magnitude);
  }

  [[gnu::cold, gnu::noinline]] bool integer_refused(Outcome outcome, const Slot& s, bool negative,
                                                    std::uint64_t magnitude) {
    std::string text = integer_text(negative, magnitude);
    if (outcome == Outcome::OutOfRange) {
      return fail("invalid value: integer `" + text + "`, expected " + expected_text(*s.type));
    }
    return type_error(*s.type, "integer `" + text + "`");
  }

  static std::string integer_text(bool negative, std::uint64_t magnitude) {
    return std::string(negative ? "-" : "") + std::to_string(magnitude);
  }

  static constexpr Slot kSkipSlot{};
  std::size_t size_hint_;  // bytes of input text
  Slot root_;
  Slot scratch_;
  bool root_taken_ = false;
  unsigned depth_ = 0;
  std::size_t depth_frames_ = 0;
  std::array<Frame, kMaxFrames> frames_;
  std::string error_;
};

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

namespace {

// The in-place stream stops only at a zero byte and reads a UTF-8 sequence whole, so
// the text ends in zero bytes enough for the longest sequence.
constexpr std::size_t kZeroPadding = kJsonParsePadding;
static_assert(kZeroPadding >= 4);

// Parses `buffer` (the bytes of `text`, then kZeroPadding zero bytes) in place: strings
// are unescaped and numbers handed over where they stand, instead of each being copied
// to the reader's stack first. Positions in errors are those of `text`.
std::optional<JsonError> parse_in_place(char* buffer, std::string_view text, const Type& type,
                                        void* target) {
  TypedHandler handler(Slot{&type, target}, text.size());
  TextStream stream(buffer);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  // The reader checks the encoding of strings one character at a time. Text that is
  // UTF-8 throughout, as nearly all is, passes that check anyway: one pass over the
  // whole text, 8 ASCII bytes at a step, replaces it. Other text is read with the
  // reader's check, which finds and reports the fault as before.
  rapidjson::ParseResult result =
      is_utf8(text) ? reader.Parse<kFlags>(stream, handler)
                    : reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(stream, handler);
  if (result.IsError()) {
    std::string what = handler.failed() ? handler.error() : reader_message(result.Code());
    return make_error(text, result.Offset(), std::move(what));
  }
  std::size_t end = stream.Tell();
  while (end < text.size() && is_json_whitespace(text[end])) ++end;
  if (end != text.size()) return make_error(text, end, "trailing characters");
  return std::nullopt;
}

}  // namespace

std::optional<JsonError> read_value(std::string_view text, const Type& type, void* target) {
  // Parsed in place on a copy.
  std::string buffer;
  buffer.reserve(text.size() + kZeroPadding);
  buffer.append(text).append(kZeroPadding, '\0');
  return parse_in_place(buffer.data(), text, type, target);
}

std::optional<JsonError> read_value_in_place(std::string& text, const Type& type, void* target) {
  const std::size_t size = text.size();
  text.append(kZeroPadding, '\0');
  // The checks that need the original bytes (encoding, trailing characters) run on the
  // text before the reader writes into it, and positions come from it.
  return parse_in_place(text.data(), std::string_view(text.data(), size), type, target);
}

}  // namespace schema

std::string render(const JsonError& error) {
  return error.what + " at line " + std::to_string(error.line) + " column " +
         std::to_string(error.column);
}

namespace {

// The last element is handed on once the whole text has been read.
std::optional<JsonError> finish_messages(MessageStream& stream, std::optional<JsonError> error,
                                         bool any) {
  if (stream.stopped) return std::nullopt;
  if (error) return error;
  if (any) {
    ++stream.handed;
    if (!stream.each(stream.context, stream.current)) stream.stopped = true;
  }
  return std::nullopt;
}

}  // namespace

std::optional<JsonError> read_messages(MessageStream& stream, std::string_view text) {
  auto error = schema::read_value(text, schema::kTypeOf<MessageStream>, &stream);
  bool any = !error && !stream.stopped && stream.holding;
  return finish_messages(stream, std::move(error), any);
}

std::optional<JsonError> read_messages_in_place(MessageStream& stream, std::string& text) {
  auto error = schema::read_value_in_place(text, schema::kTypeOf<MessageStream>, &stream);
  bool any = !error && !stream.stopped && stream.holding;
  return finish_messages(stream, std::move(error), any);
}

template JsonResult<ClientPayload> read_json<ClientPayload>(std::string_view);
template JsonResult<ClientMessages> read_json<ClientMessages>(std::string_view);
template JsonResult<ClientMessage> read_json<ClientMessage>(std::string_view);
template JsonResult<InitFrame> read_json<InitFrame>(std::string_view);
template JsonResult<FilterFrame> read_json<FilterFrame>(std::string_view);
template JsonResult<FilterAck> read_json<FilterAck>(std::string_view);
template JsonResult<MessageAck> read_json<MessageAck>(std::string_view);

}  // namespace tally
