// ARM instruction counts of the record codec per record: read_json against RapidJSON's
// reader with a do-nothing handler over the same bytes and flags, append_json against
// a plain to_chars writer of the same values.
#include <rapidjson/reader.h>

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/records.h"
#include "count_markers.h"
#include "sample_record.h"
#include "tool_cli.h"

namespace {

using namespace tally;
using bench::sample_message;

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
constexpr unsigned kReaderFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag |
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag |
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

constexpr char kUsage[] =
    "Usage: arm_count_codec\n"
    "\n"
    "Runs the record codec's counted regions between the markers arm_count_begin and\n"
    "arm_count_end and prints one line per region; scripts/arm_counts.sh runs it under\n"
    "qemu-arm and turns the execution log into the table.\n"
    "\n"
    "  -h, --help      this text\n"
    "  -V, --version   the package version\n";

}  // namespace

int main(int argc, char** argv) {
  if (auto status = mfx::cli::help_and_version_only(argc, argv, "arm_count_codec", kUsage))
    return *status;
  if (optind < argc) return mfx::cli::usage_error("arm_count_codec", "it takes no operands");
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
    count_region(("append_json " + step).c_str(), "to_chars writer", count, kWriteAnchor, &plain[1],
                 [&] { plain_write(plain[run++], messages); });
    auto reread = read_json<ClientMessages>(plain[1]);
    ok = ok && reread && *reread == messages;
  }
  if (!ok) std::fprintf(stderr, "arm_count_codec: a result differs from the expected one\n");
  return ok ? 0 : 1;
}
