// The messages between the daemon's threads: copies and log renderings.
#include "runtime/messages.h"

#include <cerrno>
#include <type_traits>

namespace tally {

// The payload is rendered once here, so queued copies carry only its text.
message::NewClientMessage message::NewClientMessage::of(const ClientPayload& payload) {
  NewClientMessage record;
  append_json(record.json, payload);
  return record;
}

// Only RelayReady can fail to copy, because its descriptor is duplicated and any error number is
// passed up. Every other kind is copy-constructed in the visit below.
Result<BrokerMessage, int> clone(const BrokerMessage& message) {
  if (const auto* ready = std::get_if<message::RelayReady>(&message)) {
    auto relay = ready->relay.try_clone();
    if (!relay) return fail(relay.error());
    return BrokerMessage(message::RelayReady{std::move(relay).value()});
  }
  return std::visit(
      [](const auto& variant) -> Result<BrokerMessage, int> {
        using V = std::decay_t<decltype(variant)>;
        // The lambda is instantiated for every alternative. This branch keeps it from copying a
        // RelayReady, which is duplicated only through try_clone.
        if constexpr (std::is_same_v<V, message::RelayReady>) {
          return fail(EINVAL);  // handled above
        } else {
          return BrokerMessage(V(variant));
        }
      },
      static_cast<const BrokerMessage::variant&>(message));
}

std::string render(const BrokerMessage& message) {
  struct Renderer {
    std::string operator()(const message::NewClientMessage& m) const {
      // The daemon's own compact JSON reads back to the record it was written from.
      auto payload = read_json<ClientPayload>(m.json);
      // Text that does not read back is logged raw instead of being lost from the line.
      if (!payload) return fmt::format("NewClientMessage({})", m.json);
      return fmt::format("NewClientMessage({})", *payload);
    }
    std::string operator()(const message::RelayReady& m) const {
      return fmt::format("RelayReady({})", render(m.relay));
    }
    std::string operator()(const message::RelayStopped&) const { return "RelayStopped"; }
    std::string operator()(const message::NewFilter& m) const {
      return fmt::format("NewFilter({})", m.filter);
    }
    std::string operator()(const message::FilterAck& m) const {
      return fmt::format("FilterAck({})", m.ack);
    }
    std::string operator()(const message::Shutdown&) const { return "Shutdown"; }
  };
  // std::visit is given the std::variant base rather than the derived BrokerMessage.
  return std::visit(Renderer{}, static_cast<const BrokerMessage::variant&>(message));
}

}  // namespace tally
