// Queue manager: writes records to the collector as far as it takes them, and keeps
// them in the bounded queue while it cannot.
#include "runtime/queue_manager.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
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
  fmt::print(stderr, "{}: {}\n", failure, render(error));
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

// Waits until a message arrives (only an urgent one with `urgent_only`), the collector
// (-1: none watched) can take bytes or has gone, or `timeout_ms` passes (-1: no limit).
// Without a wake descriptor the channel is looked at every kStalledPollMs.
void wait_for_channel_or_collector(ActorReceiver& receiver, int wake, int collector,
                                   bool urgent_only, int timeout_ms) {
  if (!(urgent_only ? receiver.begin_wait_urgent() : receiver.begin_wait())) return;
  if (wake < 0) timeout_ms = timeout_ms < 0 ? kStalledPollMs : std::min(timeout_ms, kStalledPollMs);
  pollfd watched[2] = {{wake, POLLIN, 0}, {collector, POLLOUT, 0}};
  int ready;
  do {
    ready = poll(watched, 2, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  receiver.end_wait();
  if (ready < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kStalledPollMs));
}

// Moves further messages that are already in the channel, without waiting, up to
// kMaxMessagesPerTake and about kMaxBytesPerTake.
void take_waiting_messages(ActorReceiver& receiver, std::vector<BrokerMessage>& messages) {
  std::size_t bytes = 0;
  for (const auto& message : messages) bytes += ChannelTraits<BrokerMessage>::cost(message);
  while (messages.size() < kMaxMessagesPerTake && bytes < kMaxBytesPerTake) {
    std::size_t before = messages.size();
    std::size_t step = std::min(kMessagesPerChannelLock, kMaxMessagesPerTake - before);
    std::size_t moved = receiver.try_recv_many(messages, step);
    for (std::size_t i = before; i < messages.size(); ++i) {
      bytes += ChannelTraits<BrokerMessage>::cost(messages[i]);
    }
    if (moved < step) return;  // the channel is empty
  }
}

// While records are held back: waits until a control message arrives, the collector
// can take bytes, or a collector that takes none counts as stalled. False when no
// sender is left.
bool hold_records(ActorReceiver& receiver, int wake, QueueManager& manager) {
  const bool watch_collector = manager.awaiting_collector();
  int timeout_ms = -1;
  if (watch_collector && !manager.stalled()) {
    timeout_ms = static_cast<int>(manager.until_stalled(std::chrono::steady_clock::now()).count());
  }
  wait_for_channel_or_collector(receiver, wake, watch_collector ? manager.collector().get() : -1,
                                /*urgent_only=*/true, timeout_ms);
  if (receiver.finished()) return false;
  if (!watch_collector) return true;
  manager.write_waiting();
  if (manager.awaiting_collector() && !manager.stalled() &&
      manager.until_stalled(std::chrono::steady_clock::now()).count() == 0) {
    manager.mark_stalled();
  }
  return true;
}

}  // namespace

std::string_view render_failure(const QueueItem& item) {
  if (item.queued) return "Failed to relay drained payload";
  return item.filter_ack ? "Failed to relay filter ack" : "Failed to relay payload";
}

std::string render(const RelayWriteError& error) {
  if (error.peer_closed) return "the collector has closed the connection";
  return render_os_error(error.code);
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

void ItemQueue::put_back(std::deque<QueueItem>&& records) {
  // A partly written front record stays the front: it goes whole after a restart().
  auto at = records_.begin() + (front_written_ > 0 ? 1 : 0);
  for (QueueItem& item : records) {
    item.queued = true;
    unwritten_ += item.size();
  }
  records_.insert(at, std::make_move_iterator(records.begin()),
                  std::make_move_iterator(records.end()));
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
  for (QueueItem& item : records_) item.queued = true;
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
          [&](message::NewClientMessage& m) { return on_new_client_message(std::move(m.json)); },
          [&](message::RelayReady& m) { return on_relay_ready(std::move(m.relay)); },
          [&](message::RelayStopped&) { return on_relay_stopped(); },
          [&](message::NewFilter&) { return on_new_filter(); },
          [&](message::FilterAck& m) { return on_filter_ack(std::move(m.ack)); },
          [&](message::Shutdown&) { return on_shutdown(); },
      },
      static_cast<BrokerMessage::variant&>(message));
}

// The record arrives as its text, rendered by its connection thread.
bool QueueManager::on_new_client_message(std::string json) {
  QueueItem item;
  item.json = std::move(json);
  take(std::move(item));
  return true;
}

bool QueueManager::on_filter_ack(FilterAck ack) {
  try {
    QueueItem item;
    item.filter_ack = true;
    append_json(item.json, ack);
    take(std::move(item));
  } catch (const std::bad_alloc&) {
    // The ack cannot be held; the daemon and the records already waiting go on.
    TALLY_LOG_ERROR(kQueue, "Out of memory, filter ack dropped");
  }
  return true;
}

bool QueueManager::on_relay_ready(SocketRelay relay) {
  write_waiting();  // records gathered for a connection held before go to it first
  retire_relay();
  TALLY_LOG_DEBUG(kQueue, "Queue relay socket is ready, about to drain {} items", waiting_.size());
  // A record partly written to an older connection goes whole to this one; a handle
  // held before is closed.
  waiting_.restart();
  relay_.emplace(std::move(relay));
  written_ = 0;
  int domain = 0;
  socklen_t length = sizeof domain;
  tcp_ = getsockopt(relay_->stream().get(), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
         (domain == AF_INET || domain == AF_INET6);
  stalled_ = false;
  refused_since_.reset();
  write_waiting();
  return true;
}

bool QueueManager::on_relay_stopped() {
  write_waiting();
  retire_relay();  // records are queued from now on
  waiting_.restart();
  stalled_ = false;
  refused_since_.reset();
  return true;
}

bool QueueManager::on_new_filter() { return true; }  // filters are for the clients

bool QueueManager::on_shutdown() {
  write_waiting();
  TALLY_LOG_INFO(kQueue, "Shutting down queue manager thread");
  waiting_.clear();
  unacknowledged_.clear();
  relay_.reset();
  return false;
}

void QueueManager::take(QueueItem item) {
  if (!relay_ || stalled_) {
    enqueue(std::move(item));
    return;
  }
  if (item.filter_ack) {
    TALLY_LOG_DEBUG(kQueue, "Queue relay socket is ready, sending filter ack");
  } else {
    TALLY_LOG_DEBUG(kQueue, "Queue relay socket is ready, sending payload");
  }
  waiting_.push(std::move(item));
  if (waiting_.unwritten_bytes() >= kMaxWriteBytes) write_waiting();
}

void QueueManager::enqueue(QueueItem item) {
  // Records kept after a failed write, or gathered for a collector that then stalled,
  // may have taken the queue past its capacity; the oldest go first until the new one
  // fits.
  while (waiting_.queued() > 0 && waiting_.queued() >= capacity_) {
    TALLY_LOG_INFO(kQueue, "Queue overflow, removing element");
    waiting_.drop_oldest_queued();
  }
  TALLY_LOG_INFO(kQueue, "Adding element to queue, size is now {}", waiting_.queued());
  item.queued = true;
  waiting_.push(std::move(item));
}

std::chrono::milliseconds QueueManager::until_stalled(
    std::chrono::steady_clock::time_point now) const {
  if (!refused_since_) return kCollectorIoTimeout;
  auto left = kCollectorIoTimeout -
              std::chrono::duration_cast<std::chrono::milliseconds>(now - *refused_since_);
  return std::max(left, std::chrono::milliseconds(0));
}

void QueueManager::write_waiting() {
  if (!relay_ || waiting_.empty()) {
    refused_since_.reset();
    return;
  }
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
        // The rest waits until the collector's descriptor is writable.
        if (!refused_since_) refused_since_ = std::chrono::steady_clock::now();
        return;
      }
      return give_up(RelayWriteError{errno, false});
    }
    if (sent == 0) return give_up(RelayWriteError{EPIPE, false});
    waiting_.consume(static_cast<std::size_t>(sent), [&](QueueItem&& item, std::size_t at) {
      unacknowledged_.push_back(Unacknowledged{std::move(item), written_ + at});
    });
    written_ += static_cast<std::uint64_t>(sent);
    acknowledge(relay_->stream());
    refused_since_.reset();  // the collector takes bytes: it is not stalled
    stalled_ = false;
  }
  refused_since_.reset();
}

void QueueManager::acknowledge(FdView stream) {
  // Bytes the connection's TCP has not acknowledged yet; on other streams, or where
  // that cannot be told, everything written counts as taken.
  int pending = 0;
  if (!tcp_ || ioctl(stream.get(), SIOCOUTQ, &pending) != 0 || pending < 0) pending = 0;
  const std::uint64_t acknowledged = written_ - std::min<std::uint64_t>(written_, pending);
  // A record whose line end arrived is whole at the collector, which reads up to the
  // line end; the space after it only leads into the next record.
  while (!unacknowledged_.empty() && unacknowledged_.front().end - 1 <= acknowledged) {
    unacknowledged_.pop_front();
  }
}

void QueueManager::retire_relay() {
  if (!relay_) return;
  // The collector either takes the last bytes (a graceful close) or resets the
  // connection (an abrupt one, which discards them): wait for whichever comes first.
  const FdView stream = relay_->stream();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
  for (;;) {
    acknowledge(stream);
    if (unacknowledged_.empty() || std::chrono::steady_clock::now() >= deadline) break;
    pollfd state{stream.get(), 0, 0};
    if (poll(&state, 1, 10) > 0 && (state.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      acknowledge(stream);
      break;
    }
  }
  relay_.reset();  // closes our duplicate
  // What it did not take goes whole to the next connection, ahead of the rest.
  waiting_.restart();
  std::deque<QueueItem> again;
  for (Unacknowledged& record : unacknowledged_) again.push_back(std::move(record.item));
  unacknowledged_.clear();
  waiting_.put_back(std::move(again));
  written_ = 0;
}

void QueueManager::give_up(const RelayWriteError& error) {
  report(render_failure(waiting_.front()), error);
  // Kept for the next connection, ahead of everything queued after them.
  retire_relay();
  waiting_.restart();
  stalled_ = false;
  refused_since_.reset();
}

void run_queue_manager(ActorReceiver receiver, std::uint32_t capacity) {
  QueueManager manager(capacity);
  std::vector<BrokerMessage> messages;
  messages.reserve(kMaxMessagesPerTake);  // no allocation while taking messages
  const int wake = receiver.wake_descriptor();
  for (;;) {
    messages.clear();
    if (manager.holding_records()) {
      // Records stay in the channel, their connections waiting for room; control
      // messages pass them.
      if (auto control = receiver.try_recv_urgent()) {
        if (!manager.handle(std::move(*control))) return;
        continue;
      }
      if (!hold_records(receiver, wake, manager)) return;
      continue;
    }
    if (manager.awaiting_collector()) {
      // Stalled: records are queued under the overflow rule while the collector is
      // watched for the moment it takes bytes again.
      wait_for_channel_or_collector(receiver, wake, manager.collector().get(),
                                    /*urgent_only=*/false, /*timeout_ms=*/-1);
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
