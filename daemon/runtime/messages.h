// The messages that travel between the daemon's threads: one variant per kind, what
// each costs on an actor's channel, copying for a broadcast and the log rendering.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/result.h"
#include "codec/records.h"
#include "runtime/channel.h"
#include "runtime/socket_relay.h"

namespace tally {

// Variants of BrokerMessage, in their fixed order.
namespace message {
// A metric record, as the compact JSON text that the collector receives: the connection
// that accepted it renders it, so the queue manager only moves bytes and a waiting
// record costs its text (about 440 bytes) instead of the decoded structure (1.4 to
// 1.8 KiB). Rendered in log lines as the ClientPayload it was made from.
struct NewClientMessage {
  std::string json;
  static NewClientMessage of(const ClientPayload& payload);
};
struct RelayReady {
  SocketRelay relay;
};
struct RelayStopped {};
struct NewFilter {
  FilterFrame filter;
};
struct FilterAck {
  tally::FilterAck ack;
};
struct Shutdown {};
}  // namespace message

// The value carried on every actor channel. Move-only: copies go through clone().
struct BrokerMessage
    : std::variant<message::NewClientMessage, message::RelayReady, message::RelayStopped,
                   message::NewFilter, message::FilterAck, message::Shutdown> {
  using variant::variant;
};

// Against a channel's room a message costs the bytes it holds: a record its text, a
// filter ack its strings, each with the fixed cost of a queued message. A NewFilter
// replaces an older one still queued: a receiver that falls behind only needs the
// newest filter. RelayReady and RelayStopped are urgent: they pass the records waiting
// in the queue's channel, so the queue manager learns of the collector while it holds
// records back. Shutdown is not: the records sent before it still go out first.
// Records keep their order among themselves, and those that a RelayReady or
// RelayStopped passes reach the collector in the same order as if it had come after
// them (queued and sent on, or written at once).
inline constexpr std::size_t kQueuedMessageCost = 64;
template <>
struct ChannelTraits<BrokerMessage> {
  static std::size_t cost(const BrokerMessage& message) {
    if (const auto* record = std::get_if<message::NewClientMessage>(&message)) {
      return kQueuedMessageCost + record->json.size();
    }
    if (const auto* ack = std::get_if<message::FilterAck>(&message)) {
      std::size_t reason = ack->ack.reason ? ack->ack.reason->size() : 0;
      return kQueuedMessageCost + ack->ack.kind.size() + reason;
    }
    return kQueuedMessageCost;
  }
  static bool replaces_older(const BrokerMessage& message) {
    return std::holds_alternative<message::NewFilter>(message);
  }
  static bool urgent(const BrokerMessage& message) {
    return std::holds_alternative<message::RelayReady>(message) ||
           std::holds_alternative<message::RelayStopped>(message);
  }
  // An actor ends at Shutdown: what is sent after it fails at once (SendingError), so
  // a connection never acknowledges a record that the queue manager will not take.
  static bool last(const BrokerMessage& message) {
    return std::holds_alternative<message::Shutdown>(message);
  }
};

// A copy of `message`; for RelayReady the descriptor is duplicated, which can fail
// with an error number.
Result<BrokerMessage, int> clone(const BrokerMessage& message);

// Log rendering: the variant name, then the payload's rendering in parentheses:
// "NewFilter(FilterFrame { nc: 1, nd: 2, ne: 3 })", "Shutdown".
std::string render(const BrokerMessage& message);

// The two ends of an actor's channel: the actor owns the receiver, the broker keeps
// the sender under the actor's name.
using ActorSender = Sender<BrokerMessage>;
using ActorReceiver = Receiver<BrokerMessage>;

}  // namespace tally

template <>
struct fmt::formatter<tally::BrokerMessage> : tally::detail::RenderFormatter<tally::BrokerMessage> {
};
