// Message broker between the daemon's threads: actor registry, broker messages,
// the collector relay handle and the shared current filter.
//
//   SharedBroker broker = MessageBroker::new_shared();
//   { auto locked = broker->lock(); auto r = locked->send_message("queue", std::move(m)); }
//   Every operation but the constructors needs the broker's lock for the whole call.
//   Actors own an ActorReceiver; the broker keeps the ActorSender under a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/result.h"
#include "codec/records.h"
#include "runtime/channel.h"
#include "runtime/guarded.h"

namespace tally {

class MessageBroker;
using SharedBroker = Shared<MessageBroker>;

// The current filter: written by the relay, read by the connection threads.
using CurrentFilter = Shared<FilterFrame>;
inline constexpr std::uint64_t kInitialFilterValue = 2147483647;
// A new current filter holding kInitialFilterValue in NC, ND and NE.
CurrentFilter make_current_filter();

// One connection to the collector: the stream and references to the current filter
// and the broker. Dropping it closes its descriptor.
class SocketRelay {
 public:
  SocketRelay(UniqueFd stream, CurrentFilter current_filter, SharedBroker broker);
  SocketRelay(SocketRelay&&) noexcept = default;
  SocketRelay& operator=(SocketRelay&&) noexcept = default;

  // A copy holding a duplicate descriptor of the same connection (close-on-exec) and
  // new references; fails with the error number of the duplication.
  Result<SocketRelay, int> try_clone() const;

  FdView stream() const { return FdView(stream_); }
  const CurrentFilter& current_filter() const { return current_filter_; }
  const SharedBroker& broker() const { return broker_; }

 private:
  UniqueFd stream_;
  CurrentFilter current_filter_;
  SharedBroker broker_;
};

// "SocketRelay stream:TcpStream { addr: 127.0.0.1:40312, peer: 127.0.0.1:7000, fd: 9 }"
std::string render(const SocketRelay& relay);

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
// records back. Shutdown is not: the records sent before it still go out first. Records keep their order among themselves, and those
// that a RelayReady or RelayStopped passes reach the collector in the same order as if
// it had come after them (queued and drained, or written at once).
inline constexpr std::size_t kQueuedMessageCost = 64;
template <>
struct ChannelTraits<BrokerMessage> {
  static std::size_t cost(const BrokerMessage& message) {
    if (const auto* record = std::get_if<message::NewClientMessage>(&message)) {
      return kQueuedMessageCost + record->json.size();
    }
    if (const auto* ack = std::get_if<message::FilterAck>(&message)) {
      return kQueuedMessageCost + ack->ack.kind.size() + (ack->ack.reason ? ack->ack.reason->size() : 0);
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

enum class BrokerError : std::uint8_t { DuplicateTarget, NoSuchTarget, SendingError };
// "DuplicateTarget", "NoSuchTarget" or "SendingError".
std::string_view name(BrokerError error);

using ActorSender = Sender<BrokerMessage>;
using ActorReceiver = Receiver<BrokerMessage>;

// Delivers `message` to `target` through `sender` (from sender_of) with no broker
// lock held, waiting for room in its channel (see Sender::send_waiting): SendingError,
// logged as send_message logs it, when the receiving end has gone.
Result<void, BrokerError> deliver(const ActorSender& sender, std::string_view target,
                                  BrokerMessage&& message);

// FNV-1a keyed with a per-process random seed, so the registry's order is not
// predictable and client-chosen names cannot be made to collide on purpose.
struct SeededNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept;
};

class MessageBroker {
 public:
  using Registry = std::unordered_map<std::string, ActorSender, SeededNameHash, std::equal_to<>>;

  // An empty registry; logs "MessageBroker::new()".
  MessageBroker();
  MessageBroker(const MessageBroker&) = delete;
  MessageBroker& operator=(const MessageBroker&) = delete;
  // Logs the names still registered, if any.
  ~MessageBroker();

  // Logs "MessageBroker::new_shared()", then creates a broker behind a mutex.
  static SharedBroker new_shared();

  // Registers `sender` under `name`. A name already present: error line, registry
  // unchanged, `sender` dropped, DuplicateTarget.
  Result<void, BrokerError> add_actor(std::string name, ActorSender sender);

  // Delivers `message` to one actor: NoSuchTarget for an unknown name, SendingError
  // when its receiving end has gone (the entry stays). Taken by reference so that a
  // large payload is not moved once more while the broker is locked; a delivered
  // message is moved out.
  Result<void, BrokerError> send_message(std::string_view target, BrokerMessage&& message);

  // A handle to the channel of `target`, for a send made after the broker is unlocked
  // (see deliver): NoSuchTarget, logged as send_message logs it, for an unknown name.
  Result<ActorSender, BrokerError> sender_of(std::string_view target) const;

  // Delivers a copy of `message` to every registered actor, in registry order. A
  // failed delivery is reported on standard error and the others still get theirs.
  void broadcast(BrokerMessage message);

  // Direct registry access for the connection threads; nothing is logged.
  bool has_actor(std::string_view name) const;
  void remove_actor(std::string_view name);  // no-op for an unknown name
  // Removes the entry under `name` only if it sends on the channel of `sender`, so a
  // connection that ends never removes the entry of a newer one of the same name.
  // True when removed.
  bool remove_actor_of(std::string_view name, const ActorSender& sender);
  void insert_actor(std::string name, ActorSender sender);
  std::vector<std::string> actor_names() const;
  std::size_t actor_count() const { return actors_.size(); }

 private:
  // The entry under `target`, or null after the "not a known target" line.
  const ActorSender* known_target(std::string_view target) const;

  Registry actors_;
};

}  // namespace tally

template <>
struct fmt::formatter<tally::BrokerMessage> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const tally::BrokerMessage& message, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", tally::render(message));
  }
};

template <>
struct fmt::formatter<tally::BrokerError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(tally::BrokerError error, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", tally::name(error));
  }
};
