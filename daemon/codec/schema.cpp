// Descriptor tables of every record, in declaration order.
#include "codec/field_ops.h"

namespace tally::schema {
namespace {

// Short names for the presence values used in the tables below.
constexpr Presence kRequired = Presence::Required;
constexpr Presence kOptional = Presence::Optional;

// Called once per payload field by TALLY_CLIENT_PAYLOAD_FIELDS. Key and label are both the
// member's name, and the type argument goes unused. The trailing comma lets the expansion form a
// brace initializer.
#define TALLY_PAYLOAD_DESCRIPTOR(key, type, presence) \
  TALLY_FIELD(&ClientPayload::key, Presence::presence, #key, #key),

constexpr std::array kClientPayloadFields{TALLY_CLIENT_PAYLOAD_FIELDS(TALLY_PAYLOAD_DESCRIPTOR)};
#undef TALLY_PAYLOAD_DESCRIPTOR
// Fails to compile when the macro's field list and kClientPayloadFieldCount disagree.
static_assert(kClientPayloadFields.size() == kClientPayloadFieldCount);

// A field's position in its table is its index: bit i of the required mask and entry i + 1 in the
// key table.
constexpr std::array kClientMessageFields{
    TALLY_FIELD(&ClientMessage::timestamp, kRequired, "timestamp", "timestamp"),
    TALLY_FIELD(&ClientMessage::seq_number, kRequired, "seq_number", "seq_number"),
    TALLY_FIELD(&ClientMessage::payload, kRequired, "payload", "payload"),
};

constexpr std::array kInitFrameFields{
    TALLY_FIELD(&InitFrame::source, kRequired, "source", "source"),
};

// Renderings use lower-case names: FilterFrame { nc: .., nd: .., ne: .. }.
constexpr std::array kFilterFrameFields{
    TALLY_FIELD(&FilterFrame::NC, kRequired, "NC", "nc"),
    TALLY_FIELD(&FilterFrame::ND, kRequired, "ND", "nd"),
    TALLY_FIELD(&FilterFrame::NE, kRequired, "NE", "ne"),
};

// reason is Optional, so it stays out of the required mask and its member's type is std::optional.
constexpr std::array kFilterAckFields{
    TALLY_FIELD(&FilterAck::kind, kRequired, "kind", "kind"),
    TALLY_FIELD(&FilterAck::success, kRequired, "success", "success"),
    TALLY_FIELD(&FilterAck::reason, kOptional, "reason", "reason"),
};

// error is Optional, like FilterAck's reason.
constexpr std::array kMessageAckFields{
    TALLY_FIELD(&MessageAck::success, kRequired, "success", "success"),
    TALLY_FIELD(&MessageAck::seq_number, kRequired, "seq_number", "seq_number"),
    TALLY_FIELD(&MessageAck::error, kOptional, "error", "error"),
};

}  // namespace

// constinit makes make_record run at compile time, building the key table and required mask then.
// Each Record refers to its static field array through a span.
constinit const Record kClientPayload = make_record("ClientPayload", kClientPayloadFields);
constinit const Record kClientMessage = make_record("ClientMessage", kClientMessageFields);
constinit const Record kInitFrame = make_record("InitFrame", kInitFrameFields);
constinit const Record kFilterFrame = make_record("FilterFrame", kFilterFrameFields);
constinit const Record kFilterAck = make_record("FilterAck", kFilterAckFields);
constinit const Record kMessageAck = make_record("MessageAck", kMessageAckFields);

}  // namespace tally::schema
