// Log-line renderings of the records: FilterFrame { nc: 1, nd: 2, ne: 3 }.
#include <string>

#include "codec/field_ops.h"
#include "codec/records.h"
#include "codec/schema.h"

namespace tally {
namespace schema {

void render_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // The unsigned copy keeps bytes of 0x80 and above out of the control range where char is
    // signed.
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

// Writes "Name { label: value, ... }" in the order of the record's fields, using labels rather
// than JSON keys, with each field's type rendering its own value.
void render_record(std::string& out, const Record& record, const void* value) {
  out += record.name;
  out += " { ";
  bool first = true;
  for (const Field& f : record.fields) {
    if (!first) out += ", ";
    first = false;
    out += f.label;
    out += ": ";
    // member takes a non-const pointer; its result only goes to render, which reads through a
    // const pointer.
    f.type->render(out, f.member(const_cast<void*>(value)));
  }
  out += " }";
}

void render_value(std::string& out, const Type& type, const void* value) {
  type.render(out, value);
}

}  // namespace schema

// Explicit instantiations, so the definitions of append_render for these record types are emitted
// here.
template void append_render<ClientPayload>(std::string&, const ClientPayload&);
template void append_render<ClientMessage>(std::string&, const ClientMessage&);
template void append_render<ClientMessages>(std::string&, const ClientMessages&);
template void append_render<InitFrame>(std::string&, const InitFrame&);
template void append_render<FilterFrame>(std::string&, const FilterFrame&);
template void append_render<FilterAck>(std::string&, const FilterAck&);
template void append_render<MessageAck>(std::string&, const MessageAck&);

}  // namespace tally
