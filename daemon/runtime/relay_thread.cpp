// The "socket relay" thread: connection cycle, filter lines, RelayReady / RelayStopped /
// NewFilter.
#include "runtime/relay_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#include "base/os_error.h"
#include "base/utf8.h"
#include "runtime/broker.h"
#include "runtime/filter_lines.h"
#include "runtime/log.h"

namespace tally {
namespace {

using log::kSocketRelay;

// Reads the next line and parses it as a filter; the line must be that one value with
// only whitespace around. A line that cannot be held in memory is an invalid one.
Result<FilterFrame, std::string> next_filter(FdView stream, FilterLineBuffer& buffer) {
  try {
    FilterLine line = read_filter_line(stream, buffer);
    std::string text = utf8_lossy(line.bytes);
    TALLY_LOG_DEBUG(kSocketRelay, "Reading filter from KX App: |{}|", text);
    if (line.too_long) {
      return fail(fmt::format("filter line longer than {} bytes", kMaxFilterLine));
    }
    auto filter = read_json<FilterFrame>(text);
    if (!filter) return fail(render(filter.error()));
    return std::move(filter).value();
  } catch (const std::bad_alloc&) {
    return fail(std::string("out of memory"));
  }
}

}  // namespace

std::uint64_t next_retry_delay(std::uint64_t delay_s) {
  return delay_s < kMaxRetryDelaySeconds / 2 ? delay_s * 2 : kMaxRetryDelaySeconds;
}

// Send buffer of the collector connection, in bytes (the kernel doubles it for its
// bookkeeping): one of the queue manager's writes. What the collector's TCP has not
// acknowledged stays that small, and so does what the queue manager keeps for sending
// again after an abrupt close.
constexpr int kCollectorSendBufferBytes = 16 * 1024;

Result<UniqueFd, int> connect_collector(std::uint16_t port) {
  UniqueFd stream(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stream) return fail(errno);
  // Bytes the kernel has taken but the collector has not yet received are lost when
  // the collector goes away, and the queue cannot know it: a small send buffer keeps
  // that amount near one write instead of the megabytes loopback would hold.
  int send_buffer = kCollectorSendBufferBytes;
  setsockopt(stream.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(stream.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return stream;
  }
  if (errno != EINTR) return fail(errno);
  // An interrupted connect goes on in the background; calling it again would report
  // EALREADY. Wait for its outcome instead.
  pollfd state{stream.get(), POLLOUT, 0};
  int ready;
  do {
    ready = poll(&state, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return fail(errno);
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(stream.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(errno);
  if (error != 0) return fail(error);
  return stream;
}

void run_socket_relay(std::uint64_t retry_delay_s, CurrentFilter current_filter,
                      SharedBroker broker, std::uint16_t port) {
  for (;;) {
    TALLY_LOG_DEBUG(kSocketRelay, "Trying to connect to the socket on port {}", port);
    auto connected = connect_collector(port);
    if (!connected) {
      retry_delay_s = next_retry_delay(retry_delay_s);
      TALLY_LOG_DEBUG(kSocketRelay, "Failed to connect to the socket on port {}, retrying in {}s",
                      port, retry_delay_s);
      std::this_thread::sleep_for(std::chrono::seconds(retry_delay_s));
      continue;
    }
    TALLY_LOG_DEBUG(kSocketRelay, "Connection established");
    SocketRelay relay(std::move(connected).value(), current_filter, broker);

    auto copy = relay.try_clone();
    if (!copy) {
      fmt::print(stderr, "Failed to clone SocketRelay stream: {}\n", render_os_error(copy.error()));
      return;
    }
    {
      auto locked = broker->lock();
      auto sent = locked->send_message("queue",
                                       BrokerMessage(message::RelayReady{std::move(copy).value()}));
      if (!sent) {
        fmt::print(stderr, "Failed to send socket relay: {}\n", name(sent.error()));
        return;
      }
    }
    timeval no_timeout{};
    if (setsockopt(relay.stream().get(), SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof no_timeout) !=
        0) {
      fmt::print(stderr, "Failed to set read timeout: {}\n", render_os_error(errno));
      return;
    }

    FilterLineBuffer received;
    for (;;) {
      auto filter = next_filter(relay.stream(), received);
      if (!filter) {
        TALLY_LOG_ERROR(kSocketRelay, "Invalid filter: {}", filter.error());
        retry_delay_s = 1;
        auto locked = broker->lock();
        auto sent = locked->send_message("queue", BrokerMessage(message::RelayStopped{}));
        if (!sent) {
          fmt::print(stderr, "Failed to reset socket relay: {}\n", name(sent.error()));
          return;
        }
        break;  // drops the relay, closing our descriptor; connect again at once
      }
      TALLY_LOG_DEBUG(kSocketRelay, "Received filter from KX App: {}", *filter);
      *current_filter->lock() = *filter;
      broker->lock()->broadcast(BrokerMessage(message::NewFilter{*filter}));
    }
  }
}

}  // namespace tally
