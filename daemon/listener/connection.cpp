// Connection threads and their filter threads: the protocol of one client.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "base/os_error.h"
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

// Why a connection closes; each reason has its own lines.
enum class Closing {
  ReadFailed,   // a read failed other than by the receive timeout
  Refused,      // the source is already connected: the set is not touched
  BadSequence,  // a sequence number not above the last accepted one
  Failed,       // a write, a decode or a broker send failed
};

// The error of a closing that has none to show.
struct NoError {};

// The error shown when memory for one connection's frame or records ran out.
FrameError out_of_memory() {
  return FrameError::from_io(IoError{IoErrorKind::OutOfMemory, 0, "memory allocation failed"});
}

// False when `payload` cannot read as a FilterAck: an array whose first element is
// not a string (the kind comes first). A frame of messages starts with "[{", so its
// bytes are parsed once, as messages.
bool may_hold_filter_ack(std::string_view payload) {
  auto skip_space = [&](std::size_t at) {
    while (at < payload.size() && (payload[at] == ' ' || payload[at] == '\t' ||
                                   payload[at] == '\n' || payload[at] == '\r')) {
      ++at;
    }
    return at;
  };
  std::size_t first = skip_space(0);
  if (first == payload.size() || payload[first] != '[') return true;
  std::size_t second = skip_space(first + 1);
  return second < payload.size() && payload[second] == '"';
}

// Both directions; the descriptor itself closes when both threads have let go.
void shut_down(const UniqueFd& stream) {
  if (::shutdown(stream.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    std::fprintf(stderr, "shutdown function failed: %s\n", render_os_error(errno).c_str());
  }
}

// The one closing routine of both threads: the closing lines, the source given back
// (`entry` is null before identification), the acknowledgements of the messages handled
// before the closing sent (their write failing changes nothing), and the shutdown of
// both directions, under the stream lock that the caller holds (`held`) or takes here.
template <typename Error>
void close_connection(Closing reason, const Error& error, SourceEntry* entry,
                      Guarded<UniqueFd>& stream, const UniqueFd* held,
                      std::string_view unsent_acks = {}) {
  const std::string_view source = entry != nullptr ? std::string_view(entry->source()) : "";
  if constexpr (std::is_same_v<Error, NoError>) {
    if (reason == Closing::Refused) {
      TALLY_LOG_DEBUG(kListener, "Source already connected, closing connection");
    } else {
      TALLY_LOG_DEBUG(kListener, "Invalid seq_number, closing connection");
      if (entry != nullptr) entry->release();
    }
  } else if (reason == Closing::ReadFailed) {
    TALLY_LOG_ERROR(kListener, "Lock try_read_frame unexpected error {}", error);
    if (entry != nullptr) entry->release();
    TALLY_LOG_DEBUG(kListener, "Invalid frame ({}), closing connection for {}", error, source);
  } else {
    if (entry != nullptr) entry->release();
    TALLY_LOG_DEBUG(kListener, "Closing connection: {} {}", error, source);
  }
  auto finish = [&](const UniqueFd& fd) {
    if (!unsent_acks.empty()) (void)write_frames(fd, unsent_acks);
    shut_down(fd);
  };
  if (held != nullptr) {
    finish(*held);
  } else {
    auto locked = stream.lock();
    finish(*locked);
  }
}

// Filter thread: brings each new filter to the client until Shutdown, a failed write,
// or the end of the channel (its connection has ended and the broker entry is gone).
void run_filter_thread(ActorReceiver& receiver, Stream stream, std::shared_ptr<SourceEntry> entry) {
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
        close_connection(Closing::Failed, written.error(), entry.get(), *stream, &*locked);
        return;
      }
    }
    TALLY_LOG_INFO(kListener, "Updated filter: {}", filter);
  }
}

// One connection thread, its phases in the order of the connection's states.
class Connection {
 public:
  Connection(UniqueFd fd, SharedBroker broker, CurrentFilter current_filter,
             ConnectedSources sources)
      : stream_(make_shared_guarded<UniqueFd>(std::move(fd))),
        broker_(std::move(broker)),
        current_filter_(std::move(current_filter)),
        sources_(std::move(sources)) {}

  void run() {
    try {
      if (start() && identify() && admit() && greet() && register_filter_thread()) serve();
    } catch (const std::bad_alloc&) {
      // Memory for this connection ran out outside a frame's payload: only it ends.
      try {
        close(Closing::Failed, out_of_memory(), nullptr);
      } catch (const std::bad_alloc&) {
        shut_down(*stream_->lock());
      }
    }
    unregister();
  }

 private:
  // Start: the receive timeout that bounds every read, and the first line.
  bool start() {
    timeval timeout{1, 0};
    auto locked = stream_->lock();
    stream_fd_ = locked->get();
    if (::setsockopt(locked->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
      std::fprintf(stderr, "Failed to set the receive timeout: %s\n",
                   render_os_error(errno).c_str());
      return false;
    }
    TALLY_LOG_DEBUG(kListener, "New unix socket client connected.");
    return true;
  }

  // Identifying: the first frame. The source stays empty when it is not an InitFrame.
  bool identify() {
    std::string source;
    for (;;) {
      Read read = read_frame([&](Frame frame) {
        auto init = deserialize<InitFrame>(frame);
        if (init) source = std::move(init->source);
      });
      if (read == Read::Closed) return false;
      if (read == Read::Frame) break;
    }
    entry_ = std::make_shared<SourceEntry>(sources_, std::move(source));
    return true;
  }

  // Admitting: the source into the connected-source set, unless it is there already.
  bool admit() {
    bool admitted = entry_->admit([&] {
      // The set stays locked; the filter thread does not exist yet, so taking this
      // stream's lock after the set's cannot deadlock.
      close(Closing::Refused, NoError{}, nullptr);
    });
    if (admitted) TALLY_LOG_INFO(kListener, "Accepting connection from {}", entry_->source());
    return admitted;
  }

  // Greeting: the ready notice and the current filter.
  bool greet() {
    {
      auto locked = stream_->lock();
      auto written = write_frame(Frame::from_text(kReadyNotice), *locked);
      if (!written) return close(Closing::Failed, written.error(), &*locked);
    }
    FilterFrame filter = *current_filter_->lock();
    {
      auto locked = stream_->lock();
      auto written = write_frame(Frame::from_json(filter), *locked);
      if (!written) return close(Closing::Failed, written.error(), &*locked);
    }
    TALLY_LOG_DEBUG(kListener, "Sent initial filter: {}", filter);
    return true;
  }

  // Registering: the channel under the actor name, and the filter thread reading it.
  bool register_filter_thread() {
    auto [sender, receiver] = make_channel<BrokerMessage>();
    {
      auto broker = broker_->lock();
      actor_name_ = "client-" + entry_->source() + "-" + std::to_string(entry_->count());
      if (broker->has_actor(actor_name_)) broker->remove_actor(actor_name_);
      broker->replace_actor(actor_name_, sender);
    }
    sender_ = std::move(sender);
    auto owned_receiver = std::make_shared<ActorReceiver>(std::move(receiver));
    int rc = start_detached_thread("listener filter", kSmallThreadStack,
                                   [owned_receiver, stream = stream_, entry = entry_] {
                                     try {
                                       run_filter_thread(*owned_receiver, stream, entry);
                                     } catch (const std::bad_alloc&) {
                                       entry->release();
                                       shut_down(*stream->lock());
                                     }
                                   });
    if (rc != 0) {
      // Without a filter thread the client would miss filters: give the source back
      // and close, so that the client can reconnect; run() takes the entry out.
      std::fprintf(stderr, "Failed to start filter receiving thread: %s\n",
                   render_os_error(rc).c_str());
      entry_->release();
      shut_down(*stream_->lock());
      return false;
    }
    return true;
  }

  // Serving: FilterAck frames and frames of messages until the connection closes.
  void serve() {
    std::uint64_t last_seq_number = 0;
    for (;;) {
      std::optional<Frame> frame;
      std::optional<FilterAck> ack;
      Read read = read_frame([&](Frame received) {
        if (may_hold_filter_ack(received.payload)) {
          if (auto decoded = deserialize<FilterAck>(received)) {
            ack = std::move(decoded).value();
            return;
          }
        }
        frame = std::move(received);
      });
      if (read == Read::Nothing) continue;
      if (read == Read::Closed) return;

      if (ack) {
        TALLY_LOG_DEBUG(kListener, "FilterAck is {}", *ack);
        if (!queue_message(BrokerMessage(message::FilterAck{std::move(*ack)}))) return;
        continue;
      }

      TALLY_LOG_DEBUG(kListener, "Not a filter ack");
      // The whole frame is read once before any record is acted on, so a frame that
      // fails halfway gets the same answer as one that fails at once; then the records
      // are decoded and handled one at a time, never all at once.
      if (auto checked = check_messages(*frame); !checked) {
        return (void)close(Closing::Failed, checked.error(), nullptr);
      }
      bool open = true;
      for_each_message(*frame, [&](ClientMessage& message) {
        open = handle(message, last_seq_number);
        return open;
      });
      frame.reset();  // gives the frame's lease back
      if (!open || !flush_acks()) return;
    }
  }

  // One ClientMessage: sequence check, validation, queue, acknowledgement (gathered in
  // acks_ until flush_acks). False when the connection was closed.
  bool handle(ClientMessage& message, std::uint64_t& last_seq_number) {
    TALLY_LOG_DEBUG(kListener, "Got frame from {}: seq={}, timestamp={}", entry_->source(),
                    message.seq_number, message.timestamp);
    if (message.seq_number != 1 && message.seq_number <= last_seq_number) {
      return close(Closing::BadSequence, NoError{}, nullptr);
    }
    last_seq_number = message.seq_number;

    MessageAck answer{true, message.seq_number, std::nullopt};
    if (auto invalid = validate(message.payload)) {
      TALLY_LOG_DEBUG(kListener, "Invalid payload: {}", render(*invalid));
      answer.success = false;
      answer.error = std::string(name(*invalid));
    } else {
      // DT is filled where the record lies; the record then travels as its text,
      // rendered here, where the connections work side by side.
      fill_dt(message.payload);
      if (!queue_message(BrokerMessage(message::NewClientMessage::of(message.payload)))) {
        return false;
      }
    }

    append_frame(acks_, answer);
    if (acks_.size() >= kMaxPendingAckBytes) return flush_acks();
    return true;
  }

  // One broker operation takes the handle to the queue's channel; the record or filter
  // ack is pushed after the broker is unlocked, waiting there while the queue is full,
  // so a queue that falls behind holds its clients back (no acknowledgement until
  // queued) and never the broker. A failure closes the connection with the broker
  // unlocked: the acknowledgements gathered so far still go out. False when the
  // connection was closed.
  bool queue_message(BrokerMessage&& message) {
    auto queue = broker_->lock()->sender_of(kQueueTarget);
    Result<void, BrokerError> sent =
        queue ? MessageBroker::send_message(*queue, kQueueTarget, std::move(message))
              : fail(queue.error());
    if (!sent) return close(Closing::Failed, sent.error(), nullptr);
    return true;
  }

  // Writes the gathered acknowledgements in one go under the stream lock; a failure
  // runs the write-failure closing. False when the connection was closed.
  bool flush_acks() {
    if (acks_.empty()) return true;
    auto locked = stream_->lock();
    auto written = write_frames(*locked, acks_);
    acks_.clear();
    if (!written) return close(Closing::Failed, written.error(), &*locked);
    return true;
  }

  enum class Read { Nothing, Closed, Frame };

  // Pause, then one read attempt under the stream lock, keeping a partial frame in
  // decoder_ across receive timeouts; `decode` runs on a frame before the lock is
  // released. Nothing: the timeout passed (the lock is released at each one, so the
  // filter thread reaches the client); Closed: the failed-read closing ran. A long
  // payload first waits for its lease from the frame budget, with the stream unlocked.
  template <typename Decode>
  Read read_frame(Decode decode) {
    if (std::size_t room = decoder_.room_needed()) {
      if (!wait_for_room(room)) {
        close(Closing::ReadFailed, decoder_.end_of_stream(), nullptr);
        return Read::Closed;
      }
    } else {
      std::this_thread::sleep_for(kReadPause);
    }
    auto locked = stream_->lock();
    auto read = try_read_frame(*locked, decoder_);
    if (!read) {
      if (read.error().is_would_block()) return Read::Nothing;
      close(Closing::ReadFailed, read.error(), &*locked);
      return Read::Closed;
    }
    decode(std::move(read).value());
    return Read::Frame;
  }

  // Waits for `bytes` of the frame budget, in turn with the other connections, and
  // hands them to the decoder. False when the client hung up meanwhile.
  bool wait_for_room(std::size_t bytes) {
    // Polled without the stream lock, which the filter thread may hold for as long as
    // its client does not read: the descriptor stays open while this thread runs.
    ByteLease lease = frame_budget().take(bytes, [&] {
      pollfd state{stream_fd_, 0, 0};
      return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
    });
    if (!lease) return false;
    decoder_.grant(std::move(lease));
    return true;
  }

  // Closes the connection (see close_connection) with the acknowledgements still
  // gathered. Returns false, for the callers' "closed" result.
  template <typename Error>
  bool close(Closing reason, const Error& error, const UniqueFd* held) {
    std::string acks = std::move(acks_);
    acks_.clear();
    close_connection(reason, error, entry_.get(), *stream_, held, acks);
    return false;
  }

  // Takes this connection's broker entry out unless a newer connection holds the name;
  // with the last sender gone the filter thread ends.
  void unregister() {
    if (!sender_) return;
    broker_->lock()->remove_actor_of(actor_name_, *sender_);
    sender_.reset();
  }

  Stream stream_;
  int stream_fd_ = -1;  // the stream's descriptor number, for polling it unlocked
  SharedBroker broker_;
  CurrentFilter current_filter_;
  ConnectedSources sources_;
  FrameDecoder decoder_{&frame_budget()};  // a frame cut by the receive timeout waits here
  std::shared_ptr<SourceEntry> entry_;
  std::string actor_name_;
  std::optional<ActorSender> sender_;  // this thread's sending end of the filter channel
  std::string acks_;                   // MessageAck frames not yet written, in order
};

}  // namespace

ByteBudget& frame_budget() {
  static ByteBudget budget(kFrameBudgetBytes);
  return budget;
}

void serve_connection(UniqueFd stream, SharedBroker broker, CurrentFilter current_filter,
                      ConnectedSources connected_sources) {
  Connection connection(std::move(stream), std::move(broker), std::move(current_filter),
                        std::move(connected_sources));
  connection.run();
}

}  // namespace tally
