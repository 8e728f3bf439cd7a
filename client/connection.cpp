// One connection of a client's background thread: a non-blocking socket driven by
// poll(), the greeting, frames of records out, answers and filters in.
#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/io.h"
#include "codec/frame.h"

namespace tally::client {
namespace {

// Bytes taken from the socket per receive: a few hundred answers.
constexpr std::size_t kReceiveChunk = 16 * 1024;

tally_event event_of(tally_event_kind kind) {
  tally_event event{};
  event.kind = kind;
  return event;
}

void emit_text(const ClientState& state, tally_event event, std::string_view text) {
  event.text = text.data();
  event.text_length = text.size();
  state.emit(event);
}

std::string render_io_error(const char* what, int code) {
  return std::string(what) + ": " + render(FrameError::from_io(IoError::from_errno(code)));
}

class Connection {
 public:
  explicit Connection(ClientState& state) : state_(state) {}

  ConnectionOutcome run();

 private:
  // Opens the socket and connects; false after reporting a failed attempt.
  bool open();
  // Sends what can go without blocking; false after the connection failed.
  bool send_some();
  // Reads and handles what has arrived; false when the connection ended.
  bool receive_some_frames();
  bool handle(Frame frame);
  // Reports the end of the connection; always false, for returning.
  bool lost(int error, std::string_view text);

  ClientState& state_;
  UniqueFd fd_;
  std::string out_;
  std::size_t out_sent_ = 0;
  std::deque<std::size_t> frames_;  // records unanswered per frame in flight
  FrameDecoder decoder_;
  ConnectionOutcome outcome_;
  bool answered_any_ = false;
};

bool Connection::open() {
  const std::string& path = state_.settings().socket_path;
  fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_) {
    tally_event event = event_of(TALLY_EVENT_CONNECT_FAILED);
    event.error = errno;
    emit_text(state_, event, "socket");
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());  // length checked at open
  int rc = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EINPROGRESS) {
    // Not seen on Unix sockets, where a full backlog gives EAGAIN; kept for safety.
    pollfd writable{fd_.get(), POLLOUT, 0};
    int error = ETIMEDOUT;
    socklen_t length = sizeof error;
    if (::poll(&writable, 1, 1000) == 1 &&
        ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      rc = 0;
    } else {
      errno = error;
    }
  }
  if (rc != 0) {
    tally_event event = event_of(TALLY_EVENT_CONNECT_FAILED);
    event.error = errno;
    fd_.reset();
    emit_text(state_, event, "connect");
    return false;
  }
  outcome_.reached = true;
  append_frame(out_, InitFrame{state_.settings().source});
  return true;
}

bool Connection::lost(int error, std::string_view text) {
  tally_event event = event_of(TALLY_EVENT_DISCONNECTED);
  event.error = error;
  event.admitted = outcome_.admitted ? 1 : 0;
  fd_.reset();
  state_.connection_ended();
  outcome_.progressed = outcome_.admitted && (answered_any_ || frames_.empty());
  emit_text(state_, event, text);
  return false;
}

bool Connection::send_some() {
  while (out_sent_ < out_.size()) {
    ssize_t n = ::send(fd_.get(), out_.data() + out_sent_, out_.size() - out_sent_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return lost(n < 0 ? errno : EPIPE, render_io_error("send failed", n < 0 ? errno : 0));
  }
  out_.clear();
  out_sent_ = 0;
  return true;
}

bool Connection::receive_some_frames() {
  char chunk[kReceiveChunk];
  for (;;) {
    auto got = tally::receive_some(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (!got) {
      if (got.error() == EAGAIN || got.error() == EWOULDBLOCK) return true;
      return lost(got.error(), render_io_error("read failed", got.error()));
    }
    if (*got == 0) {
      if (!decoder_.in_frame()) return lost(0, "closed");
      return lost(EPIPE, "read failed: " + render(decoder_.end_of_stream()));
    }
    std::string_view bytes(chunk, *got);
    while (!bytes.empty()) {
      auto fed = decoder_.feed(bytes);
      if (!fed) return lost(EPROTO, "read failed: " + render(fed.error()));
      if (!*fed) break;
      if (!handle(std::move(**fed))) return false;
    }
    if (*got < sizeof chunk) return true;
  }
}

bool Connection::handle(Frame frame) {
  const std::string_view payload = frame.payload;
  if (auto ack = read_json<MessageAck>(payload)) {
    tally_event event = event_of(TALLY_EVENT_ACK);
    event.seq_number = ack->seq_number;
    event.success = ack->success ? 1 : 0;
    // Reported before the answer counts, so that an observer has seen every answer
    // that tally_flush waited for by the time it returns.
    emit_text(state_, event, ack->error ? std::string_view(*ack->error) : std::string_view());
    if (frames_.empty() || !state_.apply_answer(*ack)) {
      return lost(EPROTO, "unexpected answer for seq_number " + std::to_string(ack->seq_number));
    }
    answered_any_ = true;
    if (--frames_.front() == 0) frames_.pop_front();
    return true;
  }
  if (!outcome_.admitted && payload == kReadyNotice) {
    outcome_.admitted = true;
    state_.emit(event_of(TALLY_EVENT_READY));
    return true;
  }
  if (auto filter = read_json<FilterFrame>(payload)) {
    state_.set_filter(*filter);
    tally_event event = event_of(TALLY_EVENT_FILTER);
    event.nc = filter->NC;
    event.nd = filter->ND;
    event.ne = filter->NE;
    state_.emit(event);
    return true;
  }
  emit_text(state_, event_of(TALLY_EVENT_FRAME), payload);
  return true;
}

ConnectionOutcome Connection::run() {
  if (!open()) return outcome_;
  for (;;) {
    if (!state_.collect_outgoing(outcome_.admitted, out_, frames_)) {
      outcome_.stopped = true;
      return outcome_;
    }
    if (out_sent_ < out_.size() && !send_some()) return outcome_;
    const short out_events = out_sent_ < out_.size() ? POLLOUT : 0;
    pollfd watched[2] = {{fd_.get(), static_cast<short>(POLLIN | out_events), 0},
                         {state_.wake_fd().get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      lost(errno, render_io_error("poll failed", errno));
      return outcome_;
    }
    if (watched[1].revents & POLLIN) state_.drain_wake();
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) && !receive_some_frames()) {
      return outcome_;
    }
    if ((watched[0].revents & POLLOUT) && !send_some()) return outcome_;
  }
}

}  // namespace

ConnectionOutcome run_connection(ClientState& state) { return Connection(state).run(); }

}  // namespace tally::client
