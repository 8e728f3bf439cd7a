// Message broker between the daemon's threads.
#include "runtime/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "runtime/log.h"

namespace tally {
namespace {

using log::kMessageBroker;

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

std::string describe_address(const sockaddr_storage& address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  switch (address.ss_family) {
    case AF_INET: {
      sockaddr_in in;
      std::memcpy(&in, &address, sizeof in);
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      return fmt::format("{}:{}", text, ntohs(in.sin_port));
    }
    case AF_INET6: {
      sockaddr_in6 in6;
      std::memcpy(&in6, &address, sizeof in6);
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      return fmt::format("[{}]:{}", text, ntohs(in6.sin6_port));
    }
    case AF_UNIX: {
      sockaddr_un un;
      std::memcpy(&un, &address, sizeof un);
      std::size_t path_length =
          length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
      path_length = strnlen(un.sun_path, std::min(path_length, sizeof un.sun_path));
      return fmt::format("unix:{}", std::string_view(un.sun_path, path_length));
    }
    default:
      return "unknown";
  }
}

std::string describe_stream(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof local, peer_length = sizeof peer;
  std::string addr = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0
                         ? describe_address(local, local_length)
                         : "unknown";
  std::string peer_text = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0
                              ? describe_address(peer, peer_length)
                              : "not connected";
  return fmt::format("TcpStream {{ addr: {}, peer: {}, fd: {} }}", addr, peer_text, fd);
}

}  // namespace

CurrentFilter make_current_filter() {
  return make_shared_guarded<FilterFrame>(
      FilterFrame{kInitialFilterValue, kInitialFilterValue, kInitialFilterValue});
}

SocketRelay::SocketRelay(UniqueFd stream, CurrentFilter current_filter, SharedBroker broker)
    : stream_(std::move(stream)),
      current_filter_(std::move(current_filter)),
      broker_(std::move(broker)) {}

Result<SocketRelay, int> SocketRelay::try_clone() const {
  int copy = fcntl(stream_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(errno);
  return SocketRelay(UniqueFd(copy), current_filter_, broker_);
}

std::string render(const SocketRelay& relay) {
  return "SocketRelay stream:" + describe_stream(relay.stream().get());
}

message::NewClientMessage message::NewClientMessage::of(const ClientPayload& payload) {
  NewClientMessage record;
  append_json(record.json, payload);
  return record;
}

Result<BrokerMessage, int> clone(const BrokerMessage& message) {
  if (const auto* ready = std::get_if<message::RelayReady>(&message)) {
    auto relay = ready->relay.try_clone();
    if (!relay) return fail(relay.error());
    return BrokerMessage(message::RelayReady{std::move(relay).value()});
  }
  return std::visit(
      [](const auto& variant) -> Result<BrokerMessage, int> {
        using V = std::decay_t<decltype(variant)>;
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
  return std::visit(Renderer{}, static_cast<const BrokerMessage::variant&>(message));
}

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

Result<void, BrokerError> MessageBroker::add_actor(std::string name, ActorSender sender) {
  if (actors_.find(name) != actors_.end()) {
    TALLY_LOG_ERROR(kMessageBroker, "MessageBroker::add_actor: `{}` is already a known target",
                    name);
    return fail(BrokerError::DuplicateTarget);
  }
  actors_.emplace(std::move(name), std::move(sender));
  return {};
}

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

Result<ActorSender, BrokerError> MessageBroker::sender_of(std::string_view target) const {
  const ActorSender* sender = known_target(target);
  if (sender == nullptr) return fail(BrokerError::NoSuchTarget);
  return *sender;
}

const ActorSender* MessageBroker::known_target(std::string_view target) const {
  auto entry = actors_.find(target);
  if (entry != actors_.end()) return &entry->second;
  TALLY_LOG_ERROR(kMessageBroker, "MessageBroker::send_message: `{}` is not a known target",
                  target);
  return nullptr;
}

Result<void, BrokerError> deliver(const ActorSender& sender, std::string_view target,
                                  BrokerMessage&& message) {
  TALLY_LOG_DEBUG(kMessageBroker, "send_message target={} message={}", target, message);
  if (auto returned = sender.send_waiting(std::move(message))) {
    TALLY_LOG_ERROR(kMessageBroker, "MessageBroker::send_message: error sending `{}` to `{}`",
                    *returned, target);
    return fail(BrokerError::SendingError);
  }
  return {};
}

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

void MessageBroker::remove_actor(std::string_view name) {
  auto entry = actors_.find(name);
  if (entry != actors_.end()) actors_.erase(entry);
}

bool MessageBroker::remove_actor_of(std::string_view name, const ActorSender& sender) {
  auto entry = actors_.find(name);
  if (entry == actors_.end() || !entry->second.same_channel(sender)) return false;
  actors_.erase(entry);
  return true;
}

void MessageBroker::insert_actor(std::string name, ActorSender sender) {
  actors_.insert_or_assign(std::move(name), std::move(sender));
}

std::vector<std::string> MessageBroker::actor_names() const {
  std::vector<std::string> names;
  names.reserve(actors_.size());
  for (const auto& entry : actors_) names.push_back(entry.first);
  return names;
}

}  // namespace tally
