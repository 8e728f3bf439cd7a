// The actor registry between the daemon's threads.
#include "runtime/broker.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "runtime/log.h"

namespace tally {
namespace {

using log::kMessageBroker;

// Computed once per process by a function-local static, whose initialization C++ runs only once
// even across threads; every hash must use the same seed, or a lookup would miss an entry inserted
// earlier. The steady clock's count is XORed with two random_device draws, the first shifted into
// the high half.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t value =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      value ^= (static_cast<std::uint64_t>(device()) << 32) | device();
    } catch (...) {
      // No entropy device: the clock alone still varies the order between runs.
    }
    return value;
  }();
  return seed;
}

}  // namespace

// Every enumerator has a case; the final return covers only a value outside the enumeration.
std::string_view name(BrokerError error) {
  switch (error) {
    case BrokerError::DuplicateTarget:
      return "DuplicateTarget";
    case BrokerError::NoSuchTarget:
      return "NoSuchTarget";
    case BrokerError::SendingError:
      return "SendingError";
  }
  return "BrokerError";
}

// The FNV-1a offset basis is XORed with the process seed, then each byte is XORed in and the
// result multiplied by the FNV prime.
std::size_t SeededNameHash::operator()(std::string_view name) const noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ull ^ process_seed();
  for (unsigned char byte : name) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  hash ^= hash >> 29;  // fold the high bits in: size_t is 32 bits on the handset
  return static_cast<std::size_t>(hash);
}

MessageBroker::MessageBroker() { TALLY_LOG_DEBUG(kMessageBroker, "MessageBroker::new()"); }

// Any name still registered here belongs to an actor that never removed itself; the destructor
// only reports it.
MessageBroker::~MessageBroker() {
  if (!actors_.empty()) {
    TALLY_LOG_ERROR(kMessageBroker, "Registered actors while droping the broker: {}",
                    fmt::join(actor_names(), ", "));
  }
}

SharedBroker MessageBroker::new_shared() {
  TALLY_LOG_DEBUG(kMessageBroker, "MessageBroker::new_shared()");
  return make_shared_guarded<MessageBroker>();
}

// The name is checked before it is moved, so the error line can still print it.
Result<void, BrokerError> MessageBroker::add_actor(std::string name, ActorSender sender) {
  if (actors_.find(name) != actors_.end()) {
    TALLY_LOG_ERROR(kMessageBroker, "MessageBroker::add_actor: `{}` is already a known target",
                    name);
    return fail(BrokerError::DuplicateTarget);
  }
  actors_.emplace(std::move(name), std::move(sender));
  return {};
}

// Runs under the broker's lock but never waits: send() queues at once or hands the message back
// when the receiving end has gone. In that case the entry stays registered and the caller gets
// SendingError.
Result<void, BrokerError> MessageBroker::send_message(std::string_view target,
                                                      BrokerMessage&& message) {
  TALLY_LOG_DEBUG(kMessageBroker, "send_message target={} message={}", target, message);
  const ActorSender* sender = known_target(target);
  if (sender == nullptr) return fail(BrokerError::NoSuchTarget);
  if (auto returned = sender->send(std::move(message))) {
    TALLY_LOG_ERROR(kMessageBroker, "MessageBroker::send_message: error sending `{}` to `{}`",
                    *returned, target);
    return fail(BrokerError::SendingError);
  }
  return {};
}

// The entry is returned by value, so the caller still holds a sender after releasing the lock,
// even if the entry is removed meanwhile.
Result<ActorSender, BrokerError> MessageBroker::sender_of(std::string_view target) const {
  const ActorSender* sender = known_target(target);
  if (sender == nullptr) return fail(BrokerError::NoSuchTarget);
  return *sender;
}

// Shared by both lookups, so sender_of logs an unknown target just as send_message does.
const ActorSender* MessageBroker::known_target(std::string_view target) const {
  auto entry = actors_.find(target);
  if (entry != actors_.end()) return &entry->second;
  TALLY_LOG_ERROR(kMessageBroker, "MessageBroker::send_message: `{}` is not a known target",
                  target);
  return nullptr;
}

// Touches no registry state, so it needs no lock. send_waiting may block until the receiver takes
// values.
Result<void, BrokerError> MessageBroker::send_message(const ActorSender& sender,
                                                      std::string_view target,
                                                      BrokerMessage&& message) {
  TALLY_LOG_DEBUG(kMessageBroker, "send_message target={} message={}", target, message);
  if (auto returned = sender.send_waiting(std::move(message))) {
    TALLY_LOG_ERROR(kMessageBroker, "MessageBroker::send_message: error sending `{}` to `{}`",
                    *returned, target);
    return fail(BrokerError::SendingError);
  }
  return {};
}

// Each actor gets its own clone, and the original is never sent. A failed clone returns an errno
// value, printed with strerror, and only that actor is skipped. The whole loop runs under the
// lock; send() does not wait for room.
void MessageBroker::broadcast(BrokerMessage message) {
  TALLY_LOG_DEBUG(kMessageBroker, "Broadcasting {}", message);
  for (const auto& [target, sender] : actors_) {
    TALLY_LOG_DEBUG(kMessageBroker, "Sending {} to {}", message, target);
    auto copy = clone(message);
    if (!copy) {
      fmt::print(stderr, "Failed to clone SocketRelay stream: {}\n", std::strerror(copy.error()));
      continue;
    }
    if (sender.send(std::move(copy).value())) {
      fmt::print(stderr, "Failed to send message: {}\n", name(BrokerError::SendingError));
    }
  }
}

bool MessageBroker::has_actor(std::string_view name) const {
  return actors_.find(name) != actors_.end();
}

// Looking the name up first turns an unknown name into a no-op.
void MessageBroker::remove_actor(std::string_view name) {
  auto entry = actors_.find(name);
  if (entry != actors_.end()) actors_.erase(entry);
}

// same_channel compares channel identity, not the name, so only the connection that registered
// this entry removes it.
bool MessageBroker::remove_actor_of(std::string_view name, const ActorSender& sender) {
  auto entry = actors_.find(name);
  if (entry == actors_.end() || !entry->second.same_channel(sender)) return false;
  actors_.erase(entry);
  return true;
}

// insert_or_assign overwrites an existing entry, unlike add_actor.
void MessageBroker::replace_actor(std::string name, ActorSender sender) {
  actors_.insert_or_assign(std::move(name), std::move(sender));
}

// The names come out in the registry's seeded, per-process order.
std::vector<std::string> MessageBroker::actor_names() const {
  std::vector<std::string> names;
  names.reserve(actors_.size());
  for (const auto& entry : actors_) names.push_back(entry.first);
  return names;
}

}  // namespace tally
