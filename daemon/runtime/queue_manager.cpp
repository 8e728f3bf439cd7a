// Queue manager: writes records to the collector or keeps them while none is connected.
#include "runtime/queue_manager.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "runtime/log.h"

namespace tally {
namespace {

using log::kQueue;

void report(std::string_view failure, const RelayWriteError& error) {
  fmt::print(stderr, "{}: {}\n", failure, describe(error));
}

bool is_payload(const QueueItem& item) { return item.index() == 0; }

}  // namespace

void append_record_line(std::string& out, const QueueItem& item) {
  std::visit([&](const auto& record) { append_json(out, record); },
             static_cast<const QueueItem::variant&>(item));
  out += "\n ";
}

std::string describe(const RelayWriteError& error) {
  if (error.peer_closed) return "the collector has closed the connection";
  return fmt::format("{} (os error {})", std::strerror(error.code), error.code);
}

Result<void, RelayWriteError> write_to_collector(FdView stream, std::string_view bytes,
                                                 std::size_t* written) {
  std::size_t total = 0;
  if (written != nullptr) *written = 0;
  pollfd state{stream.get(), POLLRDHUP, 0};
  int ready;
  do {
    ready = poll(&state, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return fail(RelayWriteError{errno, false});
  if (ready > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    return fail(RelayWriteError{EPIPE, true});
  }
  while (total < bytes.size()) {
    ssize_t sent = send(stream.get(), bytes.data() + total, bytes.size() - total, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(RelayWriteError{errno, false});
    }
    if (sent == 0) return fail(RelayWriteError{EPIPE, false});
    total += static_cast<std::size_t>(sent);
    if (written != nullptr) *written = total;
  }
  return {};
}

bool QueueManager::handle(BrokerMessage message) {
  bool running = dispatch(message);
  flush();
  return running;
}

bool QueueManager::handle_all(std::vector<BrokerMessage>& messages) {
  bool running = true;
  for (auto& message : messages) {
    running = dispatch(message);
    if (!running) break;
  }
  flush();
  return running;
}

bool QueueManager::dispatch(BrokerMessage& message) {
  switch (message.index()) {
    case 0:
      on_item(std::move(std::get<message::NewClientMessage>(message).payload));
      return true;
    case 1:
      flush();
      on_relay_ready(std::move(std::get<message::RelayReady>(message).relay));
      return true;
    case 2:  // RelayStopped: close our duplicate; items are queued from now on
      flush();
      relay_.reset();
      return true;
    case 3:  // NewFilter is for the clients
      return true;
    case 4:
      on_item(std::move(std::get<message::FilterAck>(message).ack));
      return true;
    default:
      flush();
      TALLY_LOG_INFO(kQueue, "Shutting down queue manager thread");
      queue_.clear();
      relay_.reset();
      return false;
  }
}

void QueueManager::on_relay_ready(SocketRelay relay) {
  TALLY_LOG_DEBUG(kQueue, "Queue relay socket is ready, about to drain {} items", queue_.size());
  relay_.reset();  // a handle held before belongs to an older connection
  std::string bytes;
  std::vector<std::size_t> ends;
  while (!queue_.empty()) {
    // Oldest first, in writes of up to kMaxWriteBytes; an item leaves the queue only
    // once the connection has taken all of its bytes.
    bytes.clear();
    ends.clear();
    for (std::size_t i = 0; i < queue_.size() && bytes.size() < kMaxWriteBytes; ++i) {
      append_record_line(bytes, queue_[i]);
      ends.push_back(bytes.size());
    }
    std::size_t written = 0;
    auto result = write_to_collector(relay.stream(), bytes, &written);
    for (std::size_t end : ends) {
      if (end > written) break;
      queue_.pop_front();
    }
    if (!result) {
      report("Failed to relay drained payload", result.error());
      return;  // this connection is given up until the next RelayReady
    }
  }
  relay_.emplace(std::move(relay));
}

template <typename Record>
void QueueManager::on_item(Record&& record) {
  if (!relay_) {
    enqueue(std::forward<Record>(record));
    return;
  }
  if constexpr (std::is_same_v<std::decay_t<Record>, ClientPayload>) {
    TALLY_LOG_DEBUG(kQueue, "Queue relay socket is ready, sending payload");
  } else {
    TALLY_LOG_DEBUG(kQueue, "Queue relay socket is ready, sending filter ack");
  }
  const QueueItem& item = pending_.emplace_back(std::forward<Record>(record));
  append_record_line(pending_bytes_, item);
  pending_ends_.push_back(pending_bytes_.size());
  if (pending_bytes_.size() >= kMaxWriteBytes) flush();
}

void QueueManager::flush() {
  if (pending_.empty()) return;
  std::size_t written = 0;
  auto result = write_to_collector(relay_->stream(), pending_bytes_, &written);
  if (!result) {
    std::size_t delivered = 0;
    while (delivered < pending_ends_.size() && pending_ends_[delivered] <= written) ++delivered;
    const QueueItem& failed = pending_[std::min(delivered, pending_.size() - 1)];
    report(is_payload(failed) ? "Failed to relay payload" : "Failed to relay filter ack",
           result.error());
    // Kept for the next connection, ahead of everything queued after them.
    for (std::size_t i = pending_.size(); i > delivered; --i) {
      queue_.push_front(std::move(pending_[i - 1]));
    }
    relay_.reset();
  }
  pending_.clear();
  pending_ends_.clear();
  pending_bytes_.clear();
}

template <typename Record>
void QueueManager::enqueue(Record&& record) {
  // Records kept after a failed write may have taken the queue past its capacity;
  // the oldest go first until the new one fits.
  while (queue_.size() >= capacity_) {
    TALLY_LOG_INFO(kQueue, "Queue overflow, removing element");
    queue_.pop_front();
  }
  TALLY_LOG_INFO(kQueue, "Adding element to queue, size is now {}", queue_.size());
  queue_.emplace_back(std::forward<Record>(record));
}

void run_queue_manager(ActorReceiver receiver, std::uint32_t capacity) {
  QueueManager manager(capacity);
  std::vector<BrokerMessage> messages;
  while (auto first = receiver.recv()) {
    messages.clear();
    messages.push_back(std::move(*first));
    while (messages.size() < kMaxMessagesPerTake) {
      std::size_t step = std::min(kMessagesPerChannelLock, kMaxMessagesPerTake - messages.size());
      if (receiver.try_recv_many(messages, step) < step) break;  // the channel is empty
    }
    if (!manager.handle_all(messages)) return;
  }
}

}  // namespace tally
