// A client of the daemon's Unix socket for tests.
#include "test_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace tally::test {

// Each attempt makes a new socket and tries it; on failure it sleeps 20 ms and tries again. The
// deadline is checked only after a failed attempt, so even a zero `timeout` makes one attempt.
std::optional<TestClient> TestClient::connect(const std::string& socket_path,
                                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `address` is zeroed, so the byte after the copied path stays NUL. A path that fills all of
  // `sun_path` (108 bytes on Linux) has no room for it and is refused at once.
  if (socket_path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  for (;;) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd &&
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      TestClient client(std::move(fd));
      // Reads on the new connection give up after 20 s rather than blocking a test forever.
      // `read_frame` depends on this limit.
      client.set_receive_timeout(std::chrono::seconds(20));
      return client;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TestClient::set_receive_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  // The count is split into whole seconds and the microseconds left over. For example, 1500 ms
  // gives `tv_sec` 1 and `tv_usec` 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool TestClient::identify(const std::string& source, FilterFrame* initial_filter) {
  // The daemon's replies must come in this order: first the ready notice, then a filter. A
  // different frame first, or a ready frame with another payload, makes the whole handshake fail.
  if (!send_frame(Frame::from_json(InitFrame{source}))) return false;
  auto ready = read_frame();
  if (!ready || ready->payload != kReadyNotice) return false;
  auto filter = read_filter();
  if (!filter) return false;
  // The filter is always read off the socket; it is copied out only when the caller passes
  // somewhere to keep it.
  if (initial_filter != nullptr) *initial_filter = *filter;
  return true;
}

bool TestClient::send_frame(Frame frame) { return write_frame(std::move(frame), fd_).has_value(); }

Result<Frame, FrameError> TestClient::read_frame() { return try_read_frame(fd_); }

// Acks read before a failure are dropped, so the caller gets all `count` or nothing. A `count` of
// 0 returns an empty vector without reading.
std::optional<std::vector<MessageAck>> TestClient::read_acks(std::size_t count) {
  std::vector<MessageAck> acks;
  acks.reserve(count);
  while (acks.size() < count) {
    auto frame = read_frame();
    if (!frame) return std::nullopt;
    auto ack = deserialize<MessageAck>(*frame);
    if (!ack) return std::nullopt;
    acks.push_back(std::move(ack).value());
  }
  return acks;
}

std::optional<FilterFrame> TestClient::read_filter() {
  auto frame = read_frame();
  if (!frame) return std::nullopt;
  auto filter = deserialize<FilterFrame>(*frame);
  if (!filter) return std::nullopt;
  return *filter;
}

// `tag_of` reads the client back from `DI1` and the number from `LI1`.
ClientPayload numbered_payload(const std::string& client, std::uint32_t number) {
  ClientPayload payload;
  payload.Name = "load";
  payload.DI1 = client;
  payload.LI1 = number;
  return payload;
}

std::optional<PayloadTag> tag_of(const std::string& record) {
  auto payload = read_json<ClientPayload>(record);
  // A record that does not parse, or that lacks either field, yields no tag rather than a partial
  // one.
  if (!payload || !payload->DI1 || !payload->LI1) return std::nullopt;
  return PayloadTag{*payload->DI1, *payload->LI1};
}

}  // namespace tally::test
