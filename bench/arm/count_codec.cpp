// ARM instruction counts of the record codec per record: read_json against RapidJSON's
// reader with a do-nothing handler over the same bytes and flags, append_json against
// a plain to_chars writer of the same values.
#include <rapidjson/reader.h>

#include <charconv>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/records.h"
#include "count_markers.h"

namespace {

using namespace tally;

// A realistic record of about 440 bytes as JSON: every field kind (text, bool, u8, i8,
// u16, u32, i32, u64, f64, a list of triples, a triple of doubles, null), escapes and
// non-ASCII text, varying with the index.
ClientMessage sample_message(std::uint64_t i) {
  ClientPayload p{.Name = "radio.cell.measurement"};
  if (i % 3 != 0) p.DT = "2024-03-05T07:08:09.120Z";
  p.DI1 = "LTE";
  p.DI2 = "Bänd 20 \"800\" MHz";
  p.DI3 = "operator\tline\n2";
  p.LI1 = static_cast<std::uint32_t>(4000000000u - i);
  p.LI4 = 65535;
  p.LI5 = -97.25 + static_cast<double>(i) * 0.01;
  p.LI6 = 0.1;
  p.LI7 = (i & 1) != 0;
  p.SI1 = 12;
  p.TI1 = -1200 - static_cast<std::int32_t>(i);
  p.RI3 = -90;
  p.RI6 = 40;
  p.RI9 = "cell-id/\\310";
  p.RI15 = field::U32Triples{{310, 260, 4294967295u},
                             {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1),
                              static_cast<std::uint32_t>(i + 2)}};
  p.OI1 = field::F64Triple{48.137154, 11.576124, 519.5};
  p.VI5 = 18446744073709551615u - i;
  p.NE7 = "√2 ≈ 1.414, Ünïcode ✓";
  return ClientMessage{1709622489000ull + i, i + 1, std::move(p)};
}

ClientMessages sample_messages(std::size_t count) {
  ClientMessages messages;
  for (std::size_t i = 0; i < count; ++i) messages.push_back(sample_message(i));
  return messages;
}

// Per record, counted before this work (frames of 1 to 100 records of about 440
// bytes): read_json 32,500 to 32,900 instructions, append_json 12,950 to 13,020.
constexpr unsigned long kReadAnchor = 32700;
constexpr unsigned long kWriteAnchor = 12985;

// The parse flags read_json needs: in place, numbers as text, encoding checked (which
// read_json does for the whole text before parsing, and RapidJSON string by string).
constexpr unsigned kReaderFlags = rapidjson::kParseValidateEncodingFlag |
                                  rapidjson::kParseIterativeFlag |
                                  rapidjson::kParseStopWhenDoneFlag |
                                  rapidjson::kParseNumbersAsStringsFlag |
                                  rapidjson::kParseInsituFlag;

struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {
  bool Default() { return true; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
};

// The plain writer: the same compact JSON by hand, numbers through std::to_chars (whole
// doubles without the ".0" that append_json gives them).
void plain_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

template <typename T>
void plain_number(std::string& out, T value) {
  char digits[32];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

template <typename T>
void plain_field(std::string& out, std::string_view quoted_key, const std::optional<T>& value) {
  if (!value) return;
  out += quoted_key;
  if constexpr (std::is_same_v<T, std::string>) {
    plain_string(out, *value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += *value ? "true" : "false";
  } else {
    plain_number(out, +*value);
  }
}

void plain_write(std::string& out, const ClientMessages& messages) {
  out += '[';
  bool first = true;
  for (const ClientMessage& m : messages) {
    if (!first) out += ',';
    first = false;
    out += "{\"timestamp\":";
    plain_number(out, m.timestamp);
    out += ",\"seq_number\":";
    plain_number(out, m.seq_number);
    const ClientPayload& p = m.payload;
    out += ",\"payload\":{\"Name\":";
    plain_string(out, p.Name);
    if (p.DT) {
      plain_field(out, ",\"DT\":", p.DT);
    } else {
      out += ",\"DT\":null";
    }
    plain_field(out, ",\"DI1\":", p.DI1);
    plain_field(out, ",\"DI2\":", p.DI2);
    plain_field(out, ",\"DI3\":", p.DI3);
    plain_field(out, ",\"LI1\":", p.LI1);
    plain_field(out, ",\"LI4\":", p.LI4);
    plain_field(out, ",\"LI5\":", p.LI5);
    plain_field(out, ",\"LI6\":", p.LI6);
    plain_field(out, ",\"LI7\":", p.LI7);
    plain_field(out, ",\"SI1\":", p.SI1);
    plain_field(out, ",\"TI1\":", p.TI1);
    plain_field(out, ",\"RI3\":", p.RI3);
    plain_field(out, ",\"RI6\":", p.RI6);
    plain_field(out, ",\"RI9\":", p.RI9);
    if (p.RI15) {
      out += ",\"RI15\":[";
      bool first_triple = true;
      for (const auto& t : *p.RI15) {
        if (!first_triple) out += ',';
        first_triple = false;
        out += '[';
        plain_number(out, t[0]);
        out += ',';
        plain_number(out, t[1]);
        out += ',';
        plain_number(out, t[2]);
        out += ']';
      }
      out += ']';
    }
    if (p.OI1) {
      out += ",\"OI1\":[";
      plain_number(out, (*p.OI1)[0]);
      out += ',';
      plain_number(out, (*p.OI1)[1]);
      out += ',';
      plain_number(out, (*p.OI1)[2]);
      out += ']';
    }
    plain_field(out, ",\"VI5\":", p.VI5);
    plain_field(out, ",\"NE7\":", p.NE7);
    out += "}}";
  }
  out += ']';
}

}  // namespace

int main() {
  using mfx::bench::count_region;
  bool ok = true;
  for (unsigned count : {1u, 10u, 100u}) {
    const ClientMessages messages = sample_messages(count);
    const std::string text = write_json(messages);
    std::fprintf(stderr, "%u per frame: %zu bytes, %zu per record\n", count, text.size(),
                 text.size() / count);
    const std::string step = "per record, " + std::to_string(count) + " per frame";

    // Each of the two runs (warm-up, counted) fills its own slot, so no result of
    // the warm-up is freed inside the count.
    std::optional<JsonResult<ClientMessages>> decoded[2];
    int run = 0;
    count_region(("read_json " + step).c_str(), "own", count, kReadAnchor, &decoded[1],
                 [&] { decoded[run++].emplace(read_json<ClientMessages>(text)); });
    ok = ok && *decoded[1] && **decoded[1] == messages;

    // The reader parses in place: each run gets its own copy, made before the count.
    std::string copies[2] = {text, text};
    rapidjson::ParseResult parsed[2];
    run = 0;
    count_region(("read_json " + step).c_str(), "RapidJSON do-nothing", count, kReadAnchor,
                 &parsed[1], [&] {
                   NullHandler handler;
                   rapidjson::InsituStringStream stream(copies[run].data());
                   rapidjson::Reader reader;
                   parsed[run++] = reader.Parse<kReaderFlags>(stream, handler);
                 });
    ok = ok && !parsed[1].IsError();

    std::string written[2];
    for (std::string& out : written) out.reserve(text.size() * 2);
    run = 0;
    count_region(("append_json " + step).c_str(), "own", count, kWriteAnchor, &written[1],
                 [&] { append_json(written[run++], messages); });
    ok = ok && written[1] == text;

    std::string plain[2];
    for (std::string& out : plain) out.reserve(text.size() * 2);
    run = 0;
    count_region(("append_json " + step).c_str(), "to_chars writer", count, kWriteAnchor,
                 &plain[1], [&] { plain_write(plain[run++], messages); });
    auto reread = read_json<ClientMessages>(plain[1]);
    ok = ok && reread && *reread == messages;
  }
  if (!ok) std::fprintf(stderr, "arm_count_codec: a result differs from the expected one\n");
  return ok ? 0 : 1;
}
