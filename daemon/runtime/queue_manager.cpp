// Queue manager: writes records to the collector as far as it takes them, and keeps
// them in the bounded queue while it cannot.
#include "runtime/queue_manager.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/os_error.h"
#include "runtime/log.h"

namespace tally {
namespace {

using log::kQueue;

template <typename... Handler>
struct Overloaded : Handler... {
  using Handler::operator()...;
};
template <typename... Handler>
Overloaded(Handler...) -> Overloaded<Handler...>;

void report(std::string_view failure, const RelayWriteError& error) {
  fmt::print(stderr, "{}: {}\n", failure, describe(error));
}

// Fails when the collector has already closed its end, so that nothing is sent into
// a dead link.
Result<void, RelayWriteError> check_open(FdView stream) {
  pollfd state{stream.get(), POLLRDHUP, 0};
  int ready;
  do {
    ready = poll(&state, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return fail(RelayWriteError{errno, false});
  if (ready > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    return fail(RelayWriteError{EPIPE, true});
  }
  return {};
}

// Waits until a message arrives or the collector can take bytes (or has gone).
void wait_for_channel_or_collector(ActorReceiver& receiver, int wake, FdView collector) {
  if (!receiver.begin_wait()) return;  // messages are already waiting
  pollfd watched[2] = {{wake, POLLIN, 0}, {collector.get(), POLLOUT, 0}};
  int ready;
  do {
    ready = poll(watched, 2, wake < 0 ? kStalledPollMs : -1);
  } while (ready < 0 && errno == EINTR);
  receiver.end_wait();
  if (ready < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kStalledPollMs));
}

// Waits up to `timeout_ms` for the collector to take bytes (or to have gone); true if so.
bool wait_for_collector(FdView collector, int timeout_ms) {
  pollfd watched{collector.get(), POLLOUT, 0};
  int ready;
  do {
    ready = poll(&watched, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// Moves further messages that are already in the channel, without waiting.
void take_waiting_messages(ActorReceiver& receiver, std::vector<BrokerMessage>& messages) {
  while (messages.size() < kMaxMessagesPerTake) {
    std::size_t step = std::min(kMessagesPerChannelLock, kMaxMessagesPerTake - messages.size());
    if (receiver.try_recv_many(messages, step) < step) return;  // the channel is empty
  }
}

}  // namespace

std::string_view failure_text(const QueueItem& item) {
  if (item.drained) return "Failed to relay drained payload";
  return item.filter_ack ? "Failed to relay filter ack" : "Failed to relay payload";
}

std::string describe(const RelayWriteError& error) {
  if (error.peer_closed) return "the collector has closed the connection";
  return os_error_text(error.code);
}

void ItemQueue::push(QueueItem item) {
  std::size_t bytes = item.size();
  records_.push_back(std::move(item));
  unwritten_ += bytes;
}

void ItemQueue::drop_oldest_queued() {
  if (queued() == 0) return;
  auto oldest = records_.begin() + (front_written_ > 0 ? 1 : 0);
  unwritten_ -= oldest->size();
  records_.erase(oldest);
}

std::size_t ItemQueue::next_bytes(iovec* spans, std::size_t max_spans,
                                  std::size_t max_bytes) const {
  std::size_t count = 0;
  auto add = [&](std::string_view bytes) {
    std::size_t length = std::min(bytes.size(), max_bytes);
    if (length == 0 || count == max_spans) return;
    spans[count++] = iovec{const_cast<char*>(bytes.data()), length};
    max_bytes -= length;
  };
  std::size_t offset = front_written_;
  for (auto it = records_.begin(); it != records_.end() && count < max_spans && max_bytes > 0;
       ++it) {
    std::string_view json(it->json);
    if (offset < json.size()) {
      add(json.substr(offset));
      offset = 0;
    } else {
      offset -= json.size();
    }
    add(kRecordSeparator.substr(offset));
    offset = 0;
  }
  return count;
}

void ItemQueue::consume(std::size_t n) {
  unwritten_ -= n;
  while (n > 0) {
    std::size_t left = records_.front().size() - front_written_;
    if (n < left) {
      front_written_ += n;
      return;
    }
    n -= left;
    records_.pop_front();
    front_written_ = 0;
  }
}

void ItemQueue::restart() {
  // A record whose line end was taken is whole at the collector, which reads up to the
  // line end; the space after it only leads into the next record. Sent again it would
  // arrive twice.
  if (!records_.empty() && front_written_ > records_.front().json.size()) {
    unwritten_ -= records_.front().size() - front_written_;
    records_.pop_front();
    front_written_ = 0;
  }
  unwritten_ += front_written_;
  front_written_ = 0;
  for (QueueItem& item : records_) item.drained = true;
}

void ItemQueue::clear() {
  records_.clear();
  front_written_ = 0;
  unwritten_ = 0;
}

bool QueueManager::handle(BrokerMessage message) {
  if (!dispatch(message)) return false;
  write_waiting();
  return true;
}

bool QueueManager::handle_all(std::vector<BrokerMessage>& messages) {
  for (auto& message : messages) {
    if (!dispatch(message)) return false;
  }
  write_waiting();
  return true;
}

bool QueueManager::dispatch(BrokerMessage& message) {
  return std::visit(
      Overloaded{
          [&](message::NewClientMessage& m) { return on_new_client_message(std::move(m.payload)); },
          [&](message::RelayReady& m) { return on_relay_ready(std::move(m.relay)); },
          [&](message::RelayStopped&) { return on_relay_stopped(); },
          [&](message::NewFilter&) { return on_new_filter(); },
          [&](message::FilterAck& m) { return on_filter_ack(std::move(m.ack)); },
          [&](message::Shutdown&) { return on_shutdown(); },
      },
      static_cast<BrokerMessage::variant&>(message));
}

// The payload is rendered and then released here, so a large one is held as a
// structure and as text only for this call.
bool QueueManager::on_new_client_message(Boxed<ClientPayload> payload) {
  take(*payload);
  return true;
}

bool QueueManager::on_filter_ack(FilterAck ack) {
  take(ack);
  return true;
}

bool QueueManager::on_relay_ready(SocketRelay relay) {
  write_waiting();  // records gathered for a connection held before go to it first
  TALLY_LOG_DEBUG(kQueue, "Queue relay socket is ready, about to drain {} items", waiting_.size());
  // A record partly written to an older connection goes whole to this one; a handle
  // held before is closed.
  waiting_.restart();
  relay_.emplace(std::move(relay));
  stalled_ = false;
  write_waiting();
  return true;
}

bool QueueManager::on_relay_stopped() {
  write_waiting();
  relay_.reset();  // closes our duplicate; records are queued from now on
  waiting_.restart();
  stalled_ = false;
  return true;
}

bool QueueManager::on_new_filter() { return true; }  // filters are for the clients

bool QueueManager::on_shutdown() {
  write_waiting();
  TALLY_LOG_INFO(kQueue, "Shutting down queue manager thread");
  waiting_.clear();
  relay_.reset();
  return false;
}

template <typename Record>
void QueueManager::take(const Record& record) {
  constexpr bool is_ack = std::is_same_v<Record, FilterAck>;
  try {
    QueueItem item;
    item.filter_ack = is_ack;
    append_json(item.json, record);
    if (!relay_ || stalled_) {
      enqueue(std::move(item));
      return;
    }
    if constexpr (is_ack) {
      TALLY_LOG_DEBUG(kQueue, "Queue relay socket is ready, sending filter ack");
    } else {
      TALLY_LOG_DEBUG(kQueue, "Queue relay socket is ready, sending payload");
    }
    waiting_.push(std::move(item));
    if (waiting_.unwritten_bytes() >= kMaxWriteBytes) write_waiting();
  } catch (const std::bad_alloc&) {
    // The record cannot be held; the daemon and the records already waiting go on.
    TALLY_LOG_ERROR(kQueue, "Out of memory, {} dropped", is_ack ? "filter ack" : "payload");
  }
}

void QueueManager::enqueue(QueueItem item) {
  // Records kept after a failed write, or gathered for a collector that then took no
  // more bytes, may have taken the queue past its capacity; the oldest go first until
  // the new one fits.
  while (waiting_.queued() >= capacity_) {
    TALLY_LOG_INFO(kQueue, "Queue overflow, removing element");
    waiting_.drop_oldest_queued();
  }
  TALLY_LOG_INFO(kQueue, "Adding element to queue, size is now {}", waiting_.queued());
  item.drained = true;
  waiting_.push(std::move(item));
}

void QueueManager::write_waiting() {
  if (!relay_ || waiting_.empty()) return;
  stalled_ = false;
  iovec spans[kMaxWriteSpans];
  while (!waiting_.empty()) {
    // Checked before every write: what a closed collector's kernel accepted is lost.
    if (auto open = check_open(relay_->stream()); !open) return give_up(open.error());
    msghdr gathered{};
    gathered.msg_iov = spans;
    gathered.msg_iovlen = static_cast<decltype(gathered.msg_iovlen)>(
        waiting_.next_bytes(spans, kMaxWriteSpans, kMaxWriteBytes));
    ssize_t sent = sendmsg(relay_->stream().get(), &gathered, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        stalled_ = true;  // the rest waits until the collector's descriptor is writable
        return;
      }
      return give_up(RelayWriteError{errno, false});
    }
    if (sent == 0) return give_up(RelayWriteError{EPIPE, false});
    waiting_.consume(static_cast<std::size_t>(sent));
  }
}

void QueueManager::give_up(const RelayWriteError& error) {
  report(failure_text(waiting_.front()), error);
  // Kept for the next connection, ahead of everything queued after them.
  relay_.reset();
  waiting_.restart();
  stalled_ = false;
}

void run_queue_manager(ActorReceiver receiver, std::uint32_t capacity) {
  QueueManager manager(capacity);
  std::vector<BrokerMessage> messages;
  messages.reserve(kMaxMessagesPerTake);  // no allocation while taking messages
  const int wake = receiver.wake_descriptor();
  for (;;) {
    messages.clear();
    if (manager.writing()) {
      if (!wait_for_collector(manager.collector(), kStallGraceMs)) {
        wait_for_channel_or_collector(receiver, wake, manager.collector());
      }
      manager.write_waiting();
      if (receiver.finished()) return;
    } else {
      auto first = receiver.recv();
      if (!first) return;
      messages.push_back(std::move(*first));
    }
    take_waiting_messages(receiver, messages);
    if (!messages.empty() && !manager.handle_all(messages)) return;
  }
}

}  // namespace tally
