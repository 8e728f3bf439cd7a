// JSON records exchanged with clients and the collector, payload validation and the
// DT time stamp.
//
// API in short (namespace tally; link tally_codec, #include "codec/records.h"):
//   Records: InitFrame, ClientMessage (+ ClientMessages = vector), ClientPayload (82
//   fields named as their JSON keys: p.Name, p.DT, p.RI6 ...; every field but Name is a
//   std::optional), FilterFrame {NC, ND, NE}, FilterAck {kind, success, reason},
//   MessageAck {success, seq_number, error}; kReadyNotice is the ready notice text.
//   (The daemon's Config is read with the same codec: runtime/config.h.)
//   Reading:  Result<T, JsonError> r = read_json<T>(text);
//             if (!r) use render(r.error())  ("<problem> at line L column C")
//             T is any record above or ClientMessages.
//   Writing:  std::string s = write_json(record);     compact JSON, keys in order
//             append_json(buffer, record);            appends to an existing buffer
//   Log text: render(record) / append_render(buffer, record), or fmt "{}" directly
//             (formatters below); FilterFrame renders as
//             FilterFrame { nc: 1, nd: 2, ne: 3 }.
//   Checks:   std::optional<PayloadError> e = validate(payload);
//             name(*e) "EmptyName"/"InvalidRI6", render(*e) for the log line.
//             payload = complete_dt(std::move(payload));  fills an absent DT.
//   Descriptors: base/fd.h has UniqueFd (owning) and FdView (borrowed).
//   Frames:   codec/frame.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"

namespace tally {

// ---------------------------------------------------------------------------
// Field types and presence, shared by every record's field table.

enum class Presence : std::uint8_t {
  Required,       // must be present, never null
  Optional,       // absent or null on input; left out when written if absent
  AlwaysWritten,  // optional on input, but written (as null if absent)
};

namespace field {
using Text = std::string;
using Bool = bool;
using U8 = std::uint8_t;
using I8 = std::int8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using I32 = std::int32_t;
using U64 = std::uint64_t;
using F64 = double;
using U32Triples = std::vector<std::array<std::uint32_t, 3>>;  // array of [a, b, c]
using F64Triple = std::array<double, 3>;                       // exactly 3 numbers

template <typename T, Presence P>
struct MemberOf {
  using type = std::optional<T>;
};
template <typename T>
struct MemberOf<T, Presence::Required> {
  using type = T;
};
template <typename T, Presence P>
using Member = typename MemberOf<T, P>::type;
}  // namespace field

// X(key, field type, presence), in declaration order: the order of the array form and
// of writing. The one table that drives reading, writing and rendering of ClientPayload.
#define TALLY_CLIENT_PAYLOAD_FIELDS(X) \
  X(Name, Text, Required)              \
  X(DT, Text, AlwaysWritten)           \
  X(DI1, Text, Optional)               \
  X(DI2, Text, Optional)               \
  X(DI3, Text, Optional)               \
  X(DI4, Text, Optional)               \
  X(DI5, Text, Optional)               \
  X(LI1, U32, Optional)                \
  X(LI2, U32, Optional)                \
  X(LI3, U32, Optional)                \
  X(LI4, U16, Optional)                \
  X(LI5, F64, Optional)                \
  X(LI6, F64, Optional)                \
  X(LI7, Bool, Optional)               \
  X(LI8, F64, Optional)                \
  X(SI1, U8, Optional)                 \
  X(SI2, U8, Optional)                 \
  X(SI3, U8, Optional)                 \
  X(TI1, I32, Optional)                \
  X(TI2, I32, Optional)                \
  X(RI1, U8, Optional)                 \
  X(RI2, U8, Optional)                 \
  X(RI3, I8, Optional)                 \
  X(RI4, U8, Optional)                 \
  X(RI5, U8, Optional)                 \
  X(RI6, U8, Optional)                 \
  X(RI7, U16, Optional)                \
  X(RI8, Bool, Optional)               \
  X(RI9, Text, Optional)               \
  X(RI10, U16, Optional)               \
  X(RI11, I8, Optional)                \
  X(RI12, U8, Optional)                \
  X(RI13, U16, Optional)               \
  X(RI14, I8, Optional)                \
  X(RI15, U32Triples, Optional)        \
  X(NI1, Bool, Optional)               \
  X(NI2, U8, Optional)                 \
  X(NI3, U8, Optional)                 \
  X(NI4, Text, Optional)               \
  X(OI1, F64Triple, Optional)          \
  X(VI1, Text, Optional)               \
  X(VI2, U8, Optional)                 \
  X(VI3, Text, Optional)               \
  X(VI4, U8, Optional)                 \
  X(VI5, U64, Optional)                \
  X(HI1, U64, Optional)                \
  X(HI2, U64, Optional)                \
  X(NE1, Text, Optional)               \
  X(NE2, Text, Optional)               \
  X(NE3, Text, Optional)               \
  X(NE4, Text, Optional)               \
  X(NE5, Text, Optional)               \
  X(NE6, Text, Optional)               \
  X(NE7, Text, Optional)               \
  X(NE8, Text, Optional)               \
  X(NE9, Text, Optional)               \
  X(NE10, Text, Optional)              \
  X(NE11, Text, Optional)              \
  X(NE12, Text, Optional)              \
  X(NE13, Text, Optional)              \
  X(NE14, Text, Optional)              \
  X(NE15, Text, Optional)              \
  X(NE16, Text, Optional)              \
  X(NE17, Text, Optional)              \
  X(NE18, Text, Optional)              \
  X(NE19, Text, Optional)              \
  X(NE20, Text, Optional)              \
  X(NE21, Text, Optional)              \
  X(NE22, Text, Optional)              \
  X(NE23, Text, Optional)              \
  X(NE24, Text, Optional)              \
  X(NE25, Text, Optional)              \
  X(NE26, Text, Optional)              \
  X(NC1, U32, Optional)                \
  X(NC2, U32, Optional)                \
  X(NC3, U32, Optional)                \
  X(NC4, U32, Optional)                \
  X(NC5, U32, Optional)                \
  X(NC6, U32, Optional)                \
  X(NC7, U32, Optional)                \
  X(NC8, U32, Optional)                \
  X(NC9, U32, Optional)

#define TALLY_DECLARE_MEMBER(key, type, presence) \
  field::Member<field::type, Presence::presence> key{};

// The metric itself. Only Name is required; the daemon checks RI6 and fills DT.
struct ClientPayload {
  TALLY_CLIENT_PAYLOAD_FIELDS(TALLY_DECLARE_MEMBER)
  bool operator==(const ClientPayload&) const = default;
};

inline constexpr std::size_t kClientPayloadFieldCount = 0
#define TALLY_COUNT_FIELD(key, type, presence) +1
    TALLY_CLIENT_PAYLOAD_FIELDS(TALLY_COUNT_FIELD);
#undef TALLY_COUNT_FIELD
static_assert(kClientPayloadFieldCount == 82);

// A client's identification, the first frame of a connection.
struct InitFrame {
  std::string source;
  bool operator==(const InitFrame&) const = default;
};

// One metric record with its envelope; clients send arrays of these.
struct ClientMessage {
  std::uint64_t timestamp = 0;   // client's time stamp, only logged
  std::uint64_t seq_number = 0;  // checked per connection, echoed in the MessageAck
  ClientPayload payload;
  bool operator==(const ClientMessage&) const = default;
};
using ClientMessages = std::vector<ClientMessage>;

// The collector's filter; the daemon never interprets the values.
struct FilterFrame {
  std::uint64_t NC = 0;
  std::uint64_t ND = 0;
  std::uint64_t NE = 0;
  bool operator==(const FilterFrame&) const = default;
};

// A client's answer to a filter, passed on to the collector.
struct FilterAck {
  std::string kind;
  bool success = false;
  std::optional<std::string> reason;
  bool operator==(const FilterAck&) const = default;
};

// The daemon's answer to each ClientMessage; `error` only when success is false.
struct MessageAck {
  bool success = false;
  std::uint64_t seq_number = 0;
  std::optional<std::string> error;
  bool operator==(const MessageAck&) const = default;
};

// The ready notice sent once after admission: 14 bytes of compact JSON.
inline constexpr std::string_view kReadyNotice = "{\"ready\":true}";

// ---------------------------------------------------------------------------
// Reading and writing.

// A JSON reading failure: what went wrong and where (1-based line and column, counted
// in bytes of the input).
struct JsonError {
  std::string what;  // e.g. "missing field `source`", "recursion limit exceeded"
  std::size_t line = 0;
  std::size_t column = 0;
};
// "<what> at line <line> column <column>"
std::string render(const JsonError& error);

template <typename T>
using JsonResult = Result<T, JsonError>;

// Reads exactly one record (object or array form) from `text`; only whitespace may
// follow. T: InitFrame, ClientMessage, ClientMessages, ClientPayload, FilterFrame,
// FilterAck or MessageAck. Never throws; bad input gives a JsonError.
template <typename T>
JsonResult<T> read_json(std::string_view text);

// A JSON array of ClientMessage read one element at a time: each element is handed to
// `each` as soon as it is complete, so a long frame never lives decoded at once.
struct MessageStream {
  bool (*each)(void* context, ClientMessage& message) = nullptr;  // false: stop reading
  void* context = nullptr;
  ClientMessage current{};   // the element being read
  std::uint32_t handed = 0;  // elements handed to `each`
  bool holding = false;      // `current` holds an element not yet handed on
  bool stopped = false;      // `each` asked to stop
};

// Zero bytes the reader appends to a text it parses where it lies.
inline constexpr std::size_t kJsonParsePadding = 8;

// Reads `text` as read_json<ClientMessages> does, with the same errors, but hands each
// element to `each` (bool(ClientMessage&)) in order instead of keeping it. Elements
// handed on before an error stay handed on. Returns nullopt when `each` stopped it.
// With `in_place`, `text` is parsed where it lies and left overwritten.
std::optional<JsonError> read_messages(MessageStream& stream, std::string_view text);
std::optional<JsonError> read_messages_in_place(MessageStream& stream, std::string& text);

// A stream that hands its elements to `each`, which must outlive it.
template <typename Each>
MessageStream stream_to(Each& each) {
  MessageStream stream;
  stream.context = &each;
  stream.each = [](void* context, ClientMessage& message) {
    return (*static_cast<Each*>(context))(message);
  };
  return stream;
}

template <typename Each>
std::optional<JsonError> read_each_message(std::string_view text, Each&& each) {
  MessageStream stream = stream_to(each);
  return read_messages(stream, text);
}

template <typename Each>
std::optional<JsonError> read_each_message_in_place(std::string& text, Each&& each) {
  MessageStream stream = stream_to(each);
  return read_messages_in_place(stream, text);
}

// Appends the compact JSON form of `record` to `out`. Cannot fail.
// T: any record above, or ClientMessages.
template <typename T>
void append_json(std::string& out, const T& record);

template <typename T>
std::string write_json(const T& record) {
  std::string out;
  append_json(out, record);
  return out;
}

// Appends the log-line rendering of `record`: the record name, then each field with
// its value (FilterFrame { nc: 1, nd: 2, ne: 3 }).
template <typename T>
void append_render(std::string& out, const T& record);

template <typename T>
std::string render(const T& record) {
  std::string out;
  append_render(out, record);
  return out;
}

// Appends a double in the shortest form that reads back to the same value, with a
// fractional digit for whole numbers: 1.0, 0.1, 2.5e-7, 1.0e16.
void append_json_number(std::string& out, double value);
// Appends `text` as a JSON string literal with quotes and escapes.
void append_json_string(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------
// Validation and the DT time stamp.

struct PayloadError {
  enum class Kind : std::uint8_t { InvalidRI6, EmptyName };
  Kind kind = Kind::EmptyName;
  std::uint8_t ri6 = 0;  // the offending value, for InvalidRI6
  bool operator==(const PayloadError&) const = default;
};
// "InvalidRI6" or "EmptyName": the `error` of the negative MessageAck.
std::string_view name(const PayloadError& error);
// The text logged after "Invalid payload: ".
std::string render(const PayloadError& error);

// RI6 first (0, 3, 5 or 40 when present), then a non-empty Name; nullopt when valid.
std::optional<PayloadError> validate(const ClientPayload& payload);

// Fills an absent DT with the real-time clock in UTC; a present DT stays as it is.
ClientPayload complete_dt(ClientPayload payload);
// The same on the caller's record, which is not moved (about 2.3 KiB).
void fill_dt(ClientPayload& payload);

// The DT text of an instant: 2024-03-05T07:08:09Z, with ".120", ".000120" or
// ".123456789" before the Z when the nanoseconds are not 0 (shortest of 3, 6, 9 digits
// that holds them exactly). `nanoseconds` must be below 1000000000.
std::string format_dt(std::int64_t seconds_since_epoch, std::uint32_t nanoseconds);

}  // namespace tally

// fmt support: "{}" with a record, or with any value of the daemon that has a
// render(), gives its rendering; NameFormatter gives an enumerated value's name().
namespace tally::detail {
template <typename T>
struct RenderFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const T& value, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", render(value));
  }
};
template <typename T>
struct NameFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const T& value, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", name(value));
  }
};
}  // namespace tally::detail

template <>
struct fmt::formatter<tally::ClientPayload> : tally::detail::RenderFormatter<tally::ClientPayload> {
};
template <>
struct fmt::formatter<tally::ClientMessage> : tally::detail::RenderFormatter<tally::ClientMessage> {
};
template <>
struct fmt::formatter<tally::InitFrame> : tally::detail::RenderFormatter<tally::InitFrame> {};
template <>
struct fmt::formatter<tally::FilterFrame> : tally::detail::RenderFormatter<tally::FilterFrame> {};
template <>
struct fmt::formatter<tally::FilterAck> : tally::detail::RenderFormatter<tally::FilterAck> {};
template <>
struct fmt::formatter<tally::MessageAck> : tally::detail::RenderFormatter<tally::MessageAck> {};
