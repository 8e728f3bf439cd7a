// The actor registry: every thread that receives messages registers its channel
// under a name, and the others send to it through the broker.
//
//   SharedBroker broker = MessageBroker::new_shared();
//   { auto locked = broker->lock(); auto r = locked->send_message("queue", std::move(m)); }
//   Every operation but the constructors needs the broker's lock for the whole call,
//   except the static send_message, which is made with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "runtime/guarded.h"
#include "runtime/messages.h"

namespace tally {

enum class BrokerError : std::uint8_t { DuplicateTarget, NoSuchTarget, SendingError };
// "DuplicateTarget", "NoSuchTarget" or "SendingError".
std::string_view name(BrokerError error);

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

  // Registers `sender` under a new `name`. A name already present: error line,
  // registry unchanged, `sender` dropped, DuplicateTarget.
  Result<void, BrokerError> add_actor(std::string name, ActorSender sender);
  // Registers `sender` under `name`, replacing the entry of an older actor of that
  // name if there is one; nothing is logged. A client that connects again under its
  // name takes over the entry of its previous connection.
  void replace_actor(std::string name, ActorSender sender);

  // Delivers `message` to one actor: NoSuchTarget for an unknown name, SendingError
  // when its receiving end has gone (the entry stays). Taken by reference so that a
  // large payload is not moved once more while the broker is locked; a delivered
  // message is moved out.
  Result<void, BrokerError> send_message(std::string_view target, BrokerMessage&& message);

  // The same send in two halves, so that a sender never waits for room in a channel
  // while it holds the broker's lock: sender_of, under the lock, finds the channel of
  // `target` (NoSuchTarget, logged as above, for an unknown name); the static
  // send_message then delivers with no lock held, waiting for room in the channel
  // (see Sender::send_waiting), and fails with SendingError, logged as above, when
  // the receiving end has gone.
  Result<ActorSender, BrokerError> sender_of(std::string_view target) const;
  static Result<void, BrokerError> send_message(const ActorSender& sender, std::string_view target,
                                                BrokerMessage&& message);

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
  std::vector<std::string> actor_names() const;
  std::size_t actor_count() const { return actors_.size(); }

 private:
  // The entry under `target`, or null after the "not a known target" line.
  const ActorSender* known_target(std::string_view target) const;

  Registry actors_;
};

}  // namespace tally

template <>
struct fmt::formatter<tally::BrokerError> : tally::detail::NameFormatter<tally::BrokerError> {};
