// Compact JSON writer of the records, driven by their field tables.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "codec/field_ops.h"
#include "codec/records.h"
#include "codec/schema.h"
#include "codec/writer.h"

namespace tally {
namespace schema {
namespace {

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

constexpr std::size_t kInitialScratch = 4096;
constexpr std::size_t kKeptScratch = 256 * 1024;  // larger buffers are released after use

thread_local std::unique_ptr<char[]> t_scratch;
thread_local std::size_t t_scratch_size = 0;

// Keeps the first `used` bytes; the rest is left unwritten (no zero fill).
void grow_to(std::size_t size, std::size_t used = 0) {
  std::unique_ptr<char[]> bigger(new char[size]);  // default-initialised: no zero fill
  if (used > 0) std::memcpy(bigger.get(), t_scratch.get(), used);
  t_scratch = std::move(bigger);
  t_scratch_size = size;
}

}  // namespace

Writer::Writer() {
  if (!t_scratch) grow_to(kInitialScratch);
  p_ = t_scratch.get();
  limit_ = p_ + t_scratch_size;
}

void Writer::finish(std::string& out) {
  out.append(t_scratch.get(), static_cast<std::size_t>(p_ - t_scratch.get()));
  if (t_scratch_size > kKeptScratch) {
    t_scratch.reset();
    t_scratch_size = 0;
  }
}

// Doubles for small pieces; a piece larger than the buffer (a long string) gets its
// size plus an eighth, so the few bytes after it do not double a buffer that is
// already as large as the record.
void Writer::grow_room(std::size_t n) {
  std::size_t used = static_cast<std::size_t>(p_ - t_scratch.get());
  std::size_t needed = used + n;
  grow_to(n > t_scratch_size ? needed + needed / 8 : std::max(t_scratch_size * 2, needed), used);
  p_ = t_scratch.get() + used;
  limit_ = t_scratch.get() + t_scratch_size;
}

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

void write_record(Writer& out, const Record& record, const void* value) {
  out.put('{');
  bool first = true;
  for (const Field& f : record.fields) {
    // ,"key": in one piece; the first field goes without the comma.
    std::string_view key = first ? f.quoted.substr(1) : f.quoted;
    if (f.write(out, value, key)) {
      first = false;
    } else if (f.presence == Presence::AlwaysWritten) {
      out.put(key);
      out.put("null");
      first = false;
    }
  }
  out.put('}');
}

void write_value(std::string& out, const Type& type, const void* value) {
  Writer w;
  type.write(w, value);
  w.finish(out);
}

}  // namespace schema

void append_json_string(std::string& out, std::string_view text) {
  schema::Writer w;
  w.string(text);
  w.finish(out);
}

void append_json_number(std::string& out, double value) {
  schema::Writer w;
  w.number(value);
  w.finish(out);
}

template void append_json<ClientPayload>(std::string&, const ClientPayload&);
template void append_json<ClientMessage>(std::string&, const ClientMessage&);
template void append_json<ClientMessages>(std::string&, const ClientMessages&);
template void append_json<InitFrame>(std::string&, const InitFrame&);
template void append_json<FilterFrame>(std::string&, const FilterFrame&);
template void append_json<FilterAck>(std::string&, const FilterAck&);
template void append_json<MessageAck>(std::string&, const MessageAck&);

}  // namespace tally
