// Connection threads and their filter threads: the protocol of one client.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "codec/frame.h"
#include "listener/listener.h"
#include "runtime/log.h"
#include "runtime/thread.h"

namespace tally {
namespace {

using log::kListener;
using Stream = Shared<UniqueFd>;

constexpr auto kReadPause = std::chrono::milliseconds(5);  // lets the filter thread take the stream
constexpr std::string_view kQueueTarget = "queue";
// Acknowledgements of one frame of messages are gathered into one write; past this
// many bytes (about 350 acknowledgements) they are written before the next message.
constexpr std::size_t kMaxPendingAckBytes = 16 * 1024;

// This connection's entry in the connected-source set. The connection thread and the
// filter thread may both close the connection; whichever comes first takes the entry
// out, so a later close never removes the entry of a newer connection of the same source.
class SourceEntry {
 public:
  SourceEntry(ConnectedSources sources, std::string source)
      : sources_(std::move(sources)), source_(std::move(source)) {}

  const std::string& source() const { return source_; }

  // Admission: inserts the source unless it is present. `on_refused` runs while the
  // set is still locked. True when admitted.
  template <typename OnRefused>
  bool admit(OnRefused on_refused) {
    auto set = sources_->lock();
    if (set->contains(source_)) {
      on_refused();
      return false;
    }
    set->insert(source_);
    held_ = true;
    return true;
  }

  // Takes the entry out if this connection still holds it.
  void release() {
    auto set = sources_->lock();
    if (held_) {
      set->erase(source_);
      held_ = false;
    }
  }

  // Number of entries in the set, for the actor name; call with the broker locked.
  std::size_t count() const { return sources_->lock()->size(); }

 private:
  ConnectedSources sources_;
  const std::string source_;
  bool held_ = false;  // guarded by the set's mutex
};

// Both directions; the descriptor itself closes when both threads have let go.
void shut_down(const UniqueFd& stream) {
  if (::shutdown(stream.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    std::fprintf(stderr, "shutdown function failed: %s\n", os_error_text(errno).c_str());
  }
}

// Filter thread: brings each new filter to the client until Shutdown, a failed write,
// or the end of the channel (no sender left: the broker entry was replaced).
void run_filter_thread(ActorReceiver receiver, Stream stream, std::shared_ptr<SourceEntry> entry) {
  for (;;) {
    std::optional<BrokerMessage> message = receiver.recv();
    if (!message) return;
    if (std::holds_alternative<message::Shutdown>(*message)) return;
    auto* update = std::get_if<message::NewFilter>(&*message);
    if (update == nullptr) continue;  // nothing else is for this thread

    const FilterFrame& filter = update->filter;
    TALLY_LOG_INFO(kListener, "About to send filter to RIL: {}", filter);
    Frame frame = Frame::from_json(filter);
    {
      auto locked = stream->lock();
      TALLY_LOG_INFO(kListener, "Stream lock acquired");
      auto written = write_frame(std::move(frame), *locked);
      if (!written) {
        entry->release();
        TALLY_LOG_DEBUG(kListener, "Closing connection: {} {}", written.error(), entry->source());
        shut_down(*locked);
        return;
      }
    }
    TALLY_LOG_INFO(kListener, "Updated filter: {}", filter);
  }
}

class Connection {
 public:
  Connection(UniqueFd fd, SharedBroker broker, CurrentFilter current_filter,
             ConnectedSources sources)
      : stream_(make_shared_guarded<UniqueFd>(std::move(fd))),
        broker_(std::move(broker)),
        current_filter_(std::move(current_filter)),
        sources_(std::move(sources)) {}

  void run() {
    timeval timeout{1, 0};
    {
      auto locked = stream_->lock();
      if (::setsockopt(locked->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        std::fprintf(stderr, "Failed to set the receive timeout: %s\n",
                     os_error_text(errno).c_str());
        return;
      }
    }
    TALLY_LOG_DEBUG(kListener, "New unix socket client connected.");

    std::optional<std::string> source = identify();
    if (!source) return;
    entry_ = std::make_shared<SourceEntry>(sources_, std::move(*source));
    if (!admit()) return;
    if (!greet()) return;
    if (!register_filter_thread()) return;
    serve();
  }

 private:
  // Reads the first frame. The source stays empty when it is not an InitFrame.
  std::optional<std::string> identify() {
    for (;;) {
      std::this_thread::sleep_for(kReadPause);
      auto locked = stream_->lock();
      auto frame = try_read_frame(*locked);
      if (!frame) {
        if (frame.error().is_would_block()) continue;
        // Not admitted yet: the set holds no entry of this connection to release.
        TALLY_LOG_ERROR(kListener, "Lock try_read_frame unexpected error {}", frame.error());
        TALLY_LOG_DEBUG(kListener, "Invalid frame ({}), closing connection for {}", frame.error(),
                        "");
        shut_down(*locked);
        return std::nullopt;
      }
      auto init = deserialize<InitFrame>(*frame);
      return init ? std::move(init->source) : std::string();
    }
  }

  bool admit() {
    bool admitted = entry_->admit([&] {
      TALLY_LOG_DEBUG(kListener, "Source already connected, closing connection");
      auto locked = stream_->lock();
      shut_down(*locked);
    });
    if (admitted) TALLY_LOG_INFO(kListener, "Accepting connection from {}", entry_->source());
    return admitted;
  }

  bool greet() {
    {
      auto locked = stream_->lock();
      auto written = write_frame(Frame::from_text(kReadyNotice), *locked);
      if (!written) return write_failed(written.error(), *locked);
    }
    FilterFrame filter = *current_filter_->lock();
    {
      auto locked = stream_->lock();
      auto written = write_frame(Frame::from_json(filter), *locked);
      if (!written) return write_failed(written.error(), *locked);
    }
    TALLY_LOG_DEBUG(kListener, "Sent initial filter: {}", filter);
    return true;
  }

  bool register_filter_thread() {
    auto [sender, receiver] = make_channel<BrokerMessage>();
    {
      auto broker = broker_->lock();
      std::string actor_name = "client-" + entry_->source() + "-" + std::to_string(entry_->count());
      if (broker->has_actor(actor_name)) broker->remove_actor(actor_name);
      broker->insert_actor(std::move(actor_name), sender);
    }
    auto owned_receiver = std::make_shared<ActorReceiver>(std::move(receiver));
    int rc = start_detached_thread("listener filter", kSmallThreadStack,
                                   [owned_receiver, stream = stream_, entry = entry_] {
                                     run_filter_thread(std::move(*owned_receiver), stream, entry);
                                   });
    if (rc != 0) {
      // Without a filter thread the client would miss filters: give the source back
      // and close, so that the client can reconnect.
      std::fprintf(stderr, "Failed to start filter receiving thread: %s\n",
                   os_error_text(rc).c_str());
      entry_->release();
      auto locked = stream_->lock();
      shut_down(*locked);
      return false;
    }
    return true;
  }

  enum class Read { Nothing, Closed, Frame };

  // One read attempt under the stream lock; a frame is also decoded as a FilterAck
  // before the lock is released. On a failed read the connection is closed.
  Read read_frame(Frame& frame, std::optional<FilterAck>& ack) {
    auto locked = stream_->lock();
    auto read = try_read_frame(*locked);
    if (!read) {
      if (read.error().is_would_block()) return Read::Nothing;
      TALLY_LOG_ERROR(kListener, "Lock try_read_frame unexpected error {}", read.error());
      entry_->release();
      TALLY_LOG_DEBUG(kListener, "Invalid frame ({}), closing connection for {}", read.error(),
                      entry_->source());
      shut_down(*locked);
      return Read::Closed;
    }
    frame = std::move(read).value();
    auto decoded = deserialize<FilterAck>(frame);
    if (decoded) ack = std::move(decoded).value();
    return Read::Frame;
  }

  void serve() {
    std::uint64_t last_seq_number = 0;
    for (;;) {
      std::this_thread::sleep_for(kReadPause);
      Frame frame;
      std::optional<FilterAck> ack;
      Read read = read_frame(frame, ack);
      if (read == Read::Nothing) continue;
      if (read == Read::Closed) return;

      if (ack) {
        TALLY_LOG_DEBUG(kListener, "FilterAck is {}", *ack);
        auto broker = broker_->lock();
        auto sent =
            broker->send_message(kQueueTarget, BrokerMessage(message::FilterAck{std::move(*ack)}));
        if (!sent) {
          send_failed(sent.error());
          return;
        }
        continue;
      }

      TALLY_LOG_DEBUG(kListener, "Not a filter ack");
      auto messages = deserialize<ClientMessages>(frame);
      if (!messages) {
        entry_->release();
        TALLY_LOG_DEBUG(kListener, "Closing connection: {} {}", messages.error(), entry_->source());
        auto relocked = stream_->lock();
        shut_down(*relocked);
        return;
      }
      for (ClientMessage& message : *messages) {
        if (!handle(message, last_seq_number)) return;
      }
      if (!flush_acks()) return;
    }
  }

  // One ClientMessage: sequence check, validation, queue, acknowledgement (gathered in
  // acks_ until flush_acks). False when the connection was closed.
  bool handle(ClientMessage& message, std::uint64_t& last_seq_number) {
    TALLY_LOG_DEBUG(kListener, "Got frame from {}: seq={}, timestamp={}", entry_->source(),
                    message.seq_number, message.timestamp);
    if (message.seq_number != 1 && message.seq_number <= last_seq_number) {
      TALLY_LOG_DEBUG(kListener, "Invalid seq_number, closing connection");
      entry_->release();
      close_after_acks();
      return false;
    }
    last_seq_number = message.seq_number;

    MessageAck answer{true, message.seq_number, std::nullopt};
    if (auto invalid = validate(message.payload)) {
      TALLY_LOG_DEBUG(kListener, "Invalid payload: {}", invalid->message());
      answer.success = false;
      answer.error = std::string(invalid->name());
    } else {
      // Built before the broker is locked: the payload is large (82 fields), and the
      // lock is shared by every connection.
      BrokerMessage queued(message::NewClientMessage{complete_dt(std::move(message.payload))});
      bool sent_ok;
      {
        auto broker = broker_->lock();
        auto sent = broker->send_message(kQueueTarget, std::move(queued));
        sent_ok = sent.has_value();
        if (!sent_ok) {
          entry_->release();
          TALLY_LOG_DEBUG(kListener, "Closing connection: {} {}", sent.error(), entry_->source());
        }
      }
      // The acknowledgements gathered so far are written with the broker unlocked: a
      // client that does not read must not hold up the other connections.
      if (!sent_ok) {
        close_after_acks();
        return false;
      }
    }

    append_ack_frame(acks_, answer);
    if (acks_.size() >= kMaxPendingAckBytes) return flush_acks();
    return true;
  }

  // Writes the gathered acknowledgements in one go under the stream lock; a failure
  // runs the write-failure closing. False when the connection was closed.
  bool flush_acks() {
    if (acks_.empty()) return true;
    auto locked = stream_->lock();
    auto written = write_frames(*locked, acks_);
    acks_.clear();
    if (!written) return write_failed(written.error(), *locked);
    return true;
  }

  // Closing in the middle of a frame of messages, after its line was logged and the
  // source released: the acknowledgements of the messages before still go out first.
  // Their write failing changes nothing, the connection is being closed anyway.
  void close_after_acks() {
    auto locked = stream_->lock();
    if (!acks_.empty()) (void)write_frames(*locked, acks_);
    acks_.clear();
    shut_down(*locked);
  }

  // Closing after a failed broker send; the caller still holds the broker lock.
  void send_failed(BrokerError error) {
    entry_->release();
    TALLY_LOG_DEBUG(kListener, "Closing connection: {} {}", error, entry_->source());
    auto locked = stream_->lock();
    shut_down(*locked);
  }

  // Closing after a failed write, with the stream lock that the write holds.
  bool write_failed(const FrameError& error, const UniqueFd& stream) {
    entry_->release();
    TALLY_LOG_DEBUG(kListener, "Closing connection: {} {}", error, entry_->source());
    shut_down(stream);
    return false;
  }

  Stream stream_;
  SharedBroker broker_;
  CurrentFilter current_filter_;
  ConnectedSources sources_;
  std::shared_ptr<SourceEntry> entry_;
  std::string acks_;  // MessageAck frames not yet written, in order
};

}  // namespace

void append_ack_frame(std::string& out, const MessageAck& ack) {
  const std::size_t start = out.size();
  out.append(kFrameHeaderSize, '\0');
  append_json(out, ack);
  const std::size_t length = out.size() - start - kFrameHeaderSize;
  out[start] = static_cast<char>(kJsonFrameType);
  for (std::size_t i = 0; i < 4; ++i) {
    out[start + 1 + i] = static_cast<char>(length >> (24 - 8 * i));  // big-endian
  }
}

Result<void, FrameError> write_frames(FdView stream, std::string_view frames) {
  while (!frames.empty()) {
    ssize_t n = ::send(stream.get(), frames.data(), frames.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FrameError::from_io(IoError::from_errno(errno)));
    }
    if (n == 0) {
      return fail(
          FrameError::from_io(IoError{IoErrorKind::WriteZero, 0, "failed to write whole buffer"}));
    }
    frames.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void serve_connection(UniqueFd stream, SharedBroker broker, CurrentFilter current_filter,
                      ConnectedSources connected_sources) {
  Connection connection(std::move(stream), std::move(broker), std::move(current_filter),
                        std::move(connected_sources));
  connection.run();
}

}  // namespace tally
