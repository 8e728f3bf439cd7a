// Compact JSON writer and log renderings of the records, driven by their field tables.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "codec/records.h"
#include "codec/schema.h"

namespace tally {
namespace {

using schema::Field;
using schema::Kind;
using schema::Record;

// 0: written as is; 'u': \u00XX; other: the letter after the backslash.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

template <typename T>
void append_integer(std::string& out, T value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 bytes hold any 64-bit integer
  out.append(digits, end);
}

template <typename T>
const T& stored(const void* p) {
  return *static_cast<const T*>(p);
}

// True when the field's storage holds a value (Required fields always do).
bool present(const Field& f, const void* p) {
  if (f.presence == Presence::Required) return true;
  switch (f.kind) {
    case Kind::Text:
      return stored<std::optional<std::string>>(p).has_value();
    case Kind::Bool:
      return stored<std::optional<bool>>(p).has_value();
    case Kind::U8:
      return stored<std::optional<std::uint8_t>>(p).has_value();
    case Kind::I8:
      return stored<std::optional<std::int8_t>>(p).has_value();
    case Kind::U16:
      return stored<std::optional<std::uint16_t>>(p).has_value();
    case Kind::U32:
      return stored<std::optional<std::uint32_t>>(p).has_value();
    case Kind::I32:
      return stored<std::optional<std::int32_t>>(p).has_value();
    case Kind::U64:
      return stored<std::optional<std::uint64_t>>(p).has_value();
    case Kind::F64:
      return stored<std::optional<double>>(p).has_value();
    case Kind::U32Triples:
      return stored<std::optional<field::U32Triples>>(p).has_value();
    case Kind::F64Triple:
      return stored<std::optional<field::F64Triple>>(p).has_value();
    case Kind::Record:
      return true;  // records are never optional
  }
  return false;
}

// Address of the value itself (inside the optional when not Required); `p` present.
const void* value_of(const Field& f, const void* p) {
  if (f.presence == Presence::Required) return p;
  switch (f.kind) {
    case Kind::Text:
      return &*stored<std::optional<std::string>>(p);
    case Kind::Bool:
      return &*stored<std::optional<bool>>(p);
    case Kind::U8:
      return &*stored<std::optional<std::uint8_t>>(p);
    case Kind::I8:
      return &*stored<std::optional<std::int8_t>>(p);
    case Kind::U16:
      return &*stored<std::optional<std::uint16_t>>(p);
    case Kind::U32:
      return &*stored<std::optional<std::uint32_t>>(p);
    case Kind::I32:
      return &*stored<std::optional<std::int32_t>>(p);
    case Kind::U64:
      return &*stored<std::optional<std::uint64_t>>(p);
    case Kind::F64:
      return &*stored<std::optional<double>>(p);
    case Kind::U32Triples:
      return &*stored<std::optional<field::U32Triples>>(p);
    case Kind::F64Triple:
      return &*stored<std::optional<field::F64Triple>>(p);
    case Kind::Record:
      return p;
  }
  return p;
}

const void* member(const Field& f, const void* record) {
  return f.member(const_cast<void*>(record));
}

// The writer fills a per-thread scratch buffer through a raw pointer, making room
// for each bounded piece before writing it, then appends the result to the output
// in one copy: no per-character checks and no zero-filling of the output.

constexpr std::size_t kIntegerBound = 20;  // 18446744073709551615, -9223372036854775808
constexpr std::size_t kNumberBound = 32;   // -1.7976931348623157e308 and the like
constexpr std::size_t kInitialScratch = 4096;
constexpr std::size_t kKeptScratch = 256 * 1024;  // larger buffers are released after use

thread_local std::unique_ptr<char[]> t_scratch;
thread_local std::size_t t_scratch_size = 0;

class Writer {
 public:
  Writer() {
    if (!t_scratch) grow_to(kInitialScratch);
    p_ = t_scratch.get();
    limit_ = p_ + t_scratch_size;
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends everything written to `out`.
  void finish(std::string& out) {
    out.append(t_scratch.get(), static_cast<std::size_t>(p_ - t_scratch.get()));
    if (t_scratch_size > kKeptScratch) {
      t_scratch.reset();
      t_scratch_size = 0;
    }
  }

  // Makes room for `n` more bytes.
  [[gnu::always_inline]] void room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - p_) < n) [[unlikely]] {
      grow_room(n);
    }
  }

  void put(char c) {
    room(1);
    *p_++ = c;
  }
  void put(std::string_view text) {
    room(text.size());
    raw(text);
  }

  template <typename T>
  void integer(T value) {
    room(kIntegerBound);
    p_ = std::to_chars(p_, p_ + kIntegerBound, value).ptr;
  }

  void string(std::string_view text);
  void number(double value);
  void value(const Field& f, const void* v);
  void record(const Record& r, const void* record);

 private:
  [[gnu::noinline]] void grow_room(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(p_ - t_scratch.get());
    grow_to(std::max(t_scratch_size * 2, used + n), used);
    p_ = t_scratch.get() + used;
    limit_ = t_scratch.get() + t_scratch_size;
  }

  // Keeps the first `used` bytes; the rest is left unwritten (no zero fill).
  static void grow_to(std::size_t size, std::size_t used = 0) {
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    if (used > 0) std::memcpy(bigger.get(), t_scratch.get(), used);
    t_scratch = std::move(bigger);
    t_scratch_size = size;
  }
  void raw(std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }

  char* p_;
  char* limit_;
};

// Escapes as it copies: room is made for each run of plain bytes and for each escape
// as it comes, so the buffer grows with the text written, not with the worst case.
void Writer::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  put('"');
  const char* in = text.data();
  const char* end = in + text.size();
  while (in < end) {
    const char* run = in;
    while (in < end && kEscape[static_cast<unsigned char>(*in)] == 0) ++in;
    put(std::string_view(run, static_cast<std::size_t>(in - run)));
    if (in == end) break;
    auto c = static_cast<unsigned char>(*in++);
    char e = kEscape[c];
    room(6);  // \u00XX
    *p_++ = '\\';
    if (e == 'u') {
      raw("u00");
      *p_++ = kHex[c >> 4];
      *p_++ = kHex[c & 15];
    } else {
      *p_++ = e;
    }
  }
  put('"');
}

// Shortest round-trip digits from std::to_chars, laid out as 1.0, 0.1, 123.45,
// 0.00012, 2.5e-7, 1.0e16: plain notation while the decimal point falls within 16
// digits of the first one and no more than 4 zeros follow it, else scientific without
// '+' or leading exponent zeros. Whole numbers keep one fractional digit.
void Writer::number(double value) {
  room(kNumberBound);
  char sci[kNumberBound];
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
    return;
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
}

void Writer::value(const Field& f, const void* v) {
  switch (f.kind) {
    case Kind::Text:
      return string(stored<std::string>(v));
    case Kind::Bool:
      return put(stored<bool>(v) ? std::string_view("true") : std::string_view("false"));
    case Kind::U8:
      return integer(unsigned{stored<std::uint8_t>(v)});
    case Kind::I8:
      return integer(int{stored<std::int8_t>(v)});
    case Kind::U16:
      return integer(unsigned{stored<std::uint16_t>(v)});
    case Kind::U32:
      return integer(stored<std::uint32_t>(v));
    case Kind::I32:
      return integer(stored<std::int32_t>(v));
    case Kind::U64:
      return integer(stored<std::uint64_t>(v));
    case Kind::F64:
      return number(stored<double>(v));
    case Kind::U32Triples: {
      const auto& triples = stored<field::U32Triples>(v);
      room(2 + triples.size() * (3 * 10 + 5));
      *p_++ = '[';
      bool first = true;
      for (const auto& triple : triples) {
        if (!first) *p_++ = ',';
        first = false;
        *p_++ = '[';
        p_ = std::to_chars(p_, p_ + 10, triple[0]).ptr;
        *p_++ = ',';
        p_ = std::to_chars(p_, p_ + 10, triple[1]).ptr;
        *p_++ = ',';
        p_ = std::to_chars(p_, p_ + 10, triple[2]).ptr;
        *p_++ = ']';
      }
      *p_++ = ']';
      return;
    }
    case Kind::F64Triple: {
      const auto& triple = stored<field::F64Triple>(v);
      put('[');
      number(triple[0]);
      put(',');
      number(triple[1]);
      put(',');
      number(triple[2]);
      put(']');
      return;
    }
    case Kind::Record:
      return record(*f.record, v);
  }
}

void Writer::record(const Record& r, const void* record) {
  put('{');
  bool first = true;
  for (const Field& f : r.fields) {
    const void* m = member(f, record);
    const void* v = present(f, m) ? value_of(f, m) : nullptr;
    if (v == nullptr && f.presence != Presence::AlwaysWritten) continue;
    // ,"key": in one piece; the first field goes without the comma.
    put(first ? f.quoted.substr(1) : f.quoted);
    first = false;
    if (v != nullptr) {
      value(f, v);
    } else {
      put("null");
    }
  }
  put('}');
}

// A scalar's JSON text, for the renderings.
void write_value(std::string& out, const Field& f, const void* v) {
  Writer w;
  w.value(f, v);
  w.finish(out);
}

// Debug-style string: quotes, backslash escapes, non-ASCII bytes as they are.
void render_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 15];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void render_record(std::string& out, const Record& r, const void* record);

void render_value(std::string& out, const Field& f, const void* v) {
  switch (f.kind) {
    case Kind::Text:
      render_string(out, stored<std::string>(v));
      break;
    case Kind::U32Triples: {
      out += '[';
      bool first = true;
      for (const auto& triple : stored<field::U32Triples>(v)) {
        if (!first) out += ", ";
        first = false;
        out += '[';
        append_integer(out, triple[0]);
        out += ", ";
        append_integer(out, triple[1]);
        out += ", ";
        append_integer(out, triple[2]);
        out += ']';
      }
      out += ']';
      break;
    }
    case Kind::F64Triple: {
      const auto& triple = stored<field::F64Triple>(v);
      out += '[';
      append_json_number(out, triple[0]);
      out += ", ";
      append_json_number(out, triple[1]);
      out += ", ";
      append_json_number(out, triple[2]);
      out += ']';
      break;
    }
    case Kind::Record:
      render_record(out, *f.record, v);
      break;
    default:
      write_value(out, f, v);
      break;
  }
}

void render_record(std::string& out, const Record& r, const void* record) {
  out += r.name;
  out += " { ";
  bool first = true;
  for (const Field& f : r.fields) {
    if (!first) out += ", ";
    first = false;
    out += f.label;
    out += ": ";
    const void* p = member(f, record);
    if (f.presence == Presence::Required) {
      render_value(out, f, p);
    } else if (present(f, p)) {
      out += "Some(";
      render_value(out, f, value_of(f, p));
      out += ')';
    } else {
      out += "None";
    }
  }
  out += " }";
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  Writer w;
  w.string(text);
  w.finish(out);
}

void append_json_number(std::string& out, double value) {
  Writer w;
  w.number(value);
  w.finish(out);
}

template <typename T>
void append_json(std::string& out, const T& record) {
  Writer w;
  w.record(schema::record_of<T>(), &record);
  w.finish(out);
}

template <>
void append_json<ClientMessages>(std::string& out, const ClientMessages& messages) {
  Writer w;
  w.put('[');
  bool first = true;
  for (const ClientMessage& message : messages) {
    if (!first) w.put(',');
    first = false;
    w.record(schema::kClientMessage, &message);
  }
  w.put(']');
  w.finish(out);
}

template <typename T>
void append_render(std::string& out, const T& record) {
  render_record(out, schema::record_of<T>(), &record);
}

template <>
void append_render<ClientMessages>(std::string& out, const ClientMessages& messages) {
  out += '[';
  bool first = true;
  for (const ClientMessage& message : messages) {
    if (!first) out += ", ";
    first = false;
    render_record(out, schema::kClientMessage, &message);
  }
  out += ']';
}

#define TALLY_INSTANTIATE(T)                            \
  template void append_json<T>(std::string&, const T&); \
  template void append_render<T>(std::string&, const T&);

TALLY_INSTANTIATE(ClientPayload)
TALLY_INSTANTIATE(ClientMessage)
TALLY_INSTANTIATE(InitFrame)
TALLY_INSTANTIATE(FilterFrame)
TALLY_INSTANTIATE(FilterAck)
TALLY_INSTANTIATE(MessageAck)
TALLY_INSTANTIATE(Config)
#undef TALLY_INSTANTIATE

}  // namespace tally
