// Frame codec: the decoder over bytes, and against a socketpair: layout, partial,
// interrupted and failed reads, the length bound, writes to a gone peer, deserialize.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/frame.h"

namespace tally {
namespace {

// The two ends of one connected socketpair.
struct Pair {
  UniqueFd near;  // the side under test
  UniqueFd far;   // the peer
};

// Splits milliseconds into timeval seconds and microseconds: for example 1500 ms becomes {1,
// 500000}.
void set_timeout(const UniqueFd& fd, int option, int milliseconds) {
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, option, &tv, sizeof tv), 0);
}

// Every receive and send on the pair gives up after 10 s, so a reader or writer that
// waits for bytes that never come fails the test instead of hanging it.
Pair socket_pair() {
  int fds[2];
  // EXPECT is used here because gtest ASSERT macros can only appear in functions that return void,
  // and this one returns a Pair.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Pair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (const UniqueFd* fd : {&pair.near, &pair.far}) {
    set_timeout(*fd, SO_RCVTIMEO, 10000);
    set_timeout(*fd, SO_SNDTIMEO, 10000);
  }
  return pair;
}

// Loops because send may accept only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. ASSERT_GT ends only this helper on 0 or -1, not the caller.
void send_all(const UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One non-blocking recv of at most max bytes. Nothing waiting, end of stream and errors all give
// an empty string, so tests can count the bytes left without blocking.
std::string receive_some(const UniqueFd& fd, std::size_t max) {
  std::string bytes(max, '\0');
  ssize_t n = ::recv(fd.get(), bytes.data(), max, MSG_DONTWAIT);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// Five header bytes: the type byte, then the 32-bit length most significant byte first. For
// example, header(1, 300) gives 01 00 00 01 2c.
std::string header(std::uint8_t type, std::uint32_t length) {
  return std::string{static_cast<char>(type), static_cast<char>(length >> 24),
                     static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)};
}

void set_receive_timeout(const UniqueFd& fd, int milliseconds) {
  set_timeout(fd, SO_RCVTIMEO, milliseconds);
}

TEST(FrameLayout, ReadyNoticeBytes) {
  Pair p = socket_pair();
  // The expected bytes fix kReadyNotice as this 14-byte text, sent as type 1; 14 is 0x0e in the
  // last length byte.
  ASSERT_TRUE(write_frame(Frame::from_text(kReadyNotice), p.near));
  std::string expected = std::string("\x01\x00\x00\x00\x0e", 5) + "{\"ready\":true}";
  EXPECT_EQ(receive_some(p.far, 64), expected);
}

TEST(FrameLayout, LengthIsBigEndian) {
  Pair p = socket_pair();
  // 300 spaces plus the 5-byte header make 305 bytes, and 300 is 0x012c, so the length bytes end
  // in 01 2c.
  ASSERT_TRUE(write_frame(Frame::from_text(std::string(300, ' ')), p.near));
  std::string bytes = receive_some(p.far, 400);
  ASSERT_EQ(bytes.size(), 305u);
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x01\x00\x00\x01\x2c", 5));
}

TEST(FrameLayout, RecordRoundTrip) {
  Pair p = socket_pair();
  FilterFrame filter{2147483647, 1, 18446744073709551615u};
  Frame frame = Frame::from_json(filter);
  // The test requires from_json to leave at least 128 bytes of payload capacity.
  EXPECT_GE(frame.payload.capacity(), 128u);
  ASSERT_TRUE(write_frame(std::move(frame), p.near));
  auto read = try_read_frame(p.far);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->type, kJsonFrameType);
  // The u64 maximum is written as its full integer digits.
  EXPECT_EQ(read->payload, R"({"NC":2147483647,"ND":1,"NE":18446744073709551615})");
  auto decoded = deserialize<FilterFrame>(*read);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, filter);
}

// Reads that end without a frame: what the peer sent, then closed.
struct ReadFailureCase {
  const char* name;
  std::string sent;
  FrameError::Kind kind;
  IoErrorKind io_kind;
  std::uint8_t frame_type;
  // Shows how far the reader consumed before failing. For example, "type byte 0" sends 7 bytes and
  // leaves 6, so only the type byte was taken; "largest announced length" leaves the 2 payload
  // bytes, so the refusal came right after the header.
  std::size_t left_unread;  // bytes still in the stream afterwards
};

// End of stream before any byte reports InvalidFrameType(0), the same as a real type byte 0. A
// stream that closes after the type byte, inside the length or inside the payload is an
// UnexpectedEof Io error instead.
const ReadFailureCase kReadFailures[] = {
    {"closed before a frame", "", FrameError::Kind::InvalidFrameType, IoErrorKind::Other, 0, 0},
    {"type byte 0", std::string("\x00\x00\x00\x00\x02{}", 7), FrameError::Kind::InvalidFrameType,
     IoErrorKind::Other, 0, 6},
    {"type byte 2", header(2, 2) + "{}", FrameError::Kind::InvalidFrameType, IoErrorKind::Other, 2,
     6},
    {"type byte 255", "\xff", FrameError::Kind::InvalidFrameType, IoErrorKind::Other, 255, 0},
    {"closed inside the length", std::string("\x01\x00\x00", 3), FrameError::Kind::Io,
     IoErrorKind::UnexpectedEof, 0, 0},
    {"closed after the type byte", "\x01", FrameError::Kind::Io, IoErrorKind::UnexpectedEof, 0, 0},
    {"closed inside the payload", header(1, 10) + "{\"a\"", FrameError::Kind::Io,
     IoErrorKind::UnexpectedEof, 0, 0},
    {"largest announced length", header(1, 4294967295u) + "{}", FrameError::Kind::Io,
     IoErrorKind::InvalidData, 0, 2},
    {"just above the bound", header(1, kMaxFrameLength + 1), FrameError::Kind::Io,
     IoErrorKind::InvalidData, 0, 0},
};

TEST(FrameReading, FailuresByCase) {
  for (const ReadFailureCase& c : kReadFailures) {
    SCOPED_TRACE(c.name);
    Pair p = socket_pair();
    send_all(p.far, c.sent);
    // SHUT_WR sends end of stream after the bytes while far stays open, so receive_some can still
    // report what is left on near.
    ASSERT_EQ(::shutdown(p.far.get(), SHUT_WR), 0);
    auto read = try_read_frame(p.near);
    ASSERT_FALSE(read);
    const FrameError& e = read.error();
    EXPECT_EQ(e.kind, c.kind) << render(e);
    if (c.kind == FrameError::Kind::InvalidFrameType) {
      EXPECT_EQ(e.frame_type, c.frame_type);
    }
    if (c.kind == FrameError::Kind::Io) {
      EXPECT_EQ(e.io.kind, c.io_kind) << render(e);
      if (c.io_kind == IoErrorKind::UnexpectedEof) {
        EXPECT_EQ(e.io.message, "failed to fill whole buffer");
      }
    }
    EXPECT_EQ(receive_some(p.near, 64).size(), c.left_unread);
  }
}

TEST(FrameReading, PeerClosedBetweenFramesIsTypeZero) {
  Pair p = socket_pair();
  send_all(p.far, header(1, 2) + "[]");
  // Dropping far closes the peer. A clean end between frames renders as InvalidFrameType(0), not
  // as an Io error.
  p.far.reset();
  auto first = try_read_frame(p.near);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "[]");
  auto second = try_read_frame(p.near);
  ASSERT_FALSE(second);
  EXPECT_EQ(render(second.error()), "InvalidFrameType(0)");
}

TEST(FrameReading, PayloadInPiecesThenNextFrame) {
  Pair p = socket_pair();
  // Two quotes around 4998 characters make the 5000 bytes the header announces.
  std::string payload = "\"" + std::string(4998, 'x') + "\"";
  std::string wire = header(1, 5000) + payload + header(1, 2) + "{}";
  // The first piece cuts inside the header. The second ends at byte 2503, inside the payload. The
  // third carries the rest of the payload and the whole next frame.
  send_all(p.far, wire.substr(0, 3));
  send_all(p.far, wire.substr(3, 2500));
  send_all(p.far, wire.substr(2503));
  auto first = try_read_frame(p.near);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, payload);
  auto second = try_read_frame(p.near);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "{}");
}

TEST(FrameReading, ZeroLengthFrameFailsToDecode) {
  Pair p = socket_pair();
  // A length of 0 is a complete frame with an empty payload; it is the JSON decode that refuses
  // it.
  send_all(p.far, header(1, 0));
  auto read = try_read_frame(p.near);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->payload.empty());
  auto decoded = deserialize<InitFrame>(*read);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, FrameError::Kind::Json);
}

TEST(FrameReading, ReceiveTimeoutIsWouldBlock) {
  Pair p = socket_pair();
  // With a 20 ms timeout and nothing sent, the read fails as would-block, and the socket stays
  // usable for the frame sent afterwards.
  set_receive_timeout(p.near, 20);
  auto read = try_read_frame(p.near);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_would_block()) << render(read.error());
  // A frame that arrives afterwards is read whole.
  send_all(p.far, header(1, 2) + "{}");
  auto later = try_read_frame(p.near);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->payload, "{}");
}

TEST(FrameReading, TimeoutInsideAFrameIsAnIoError) {
  Pair p = socket_pair();
  set_receive_timeout(p.near, 20);
  // A timeout after the header and one payload byte has arrived is also reported as would-block.
  send_all(p.far, header(1, 10) + "{");
  auto read = try_read_frame(p.near);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_would_block()) << render(read.error());
}

// A large payload (above the part reserved at once) arrives while a writer thread
// is still sending; reading and the gathered write both loop over partial transfers.
TEST(FrameReading, LargeFrameAcrossPartialTransfers) {
  Pair p = socket_pair();
  int small = 4096;
  // A 4096-byte send buffer forces write_frame through many partial sends. The digit written every
  // 997 bytes makes a lost, repeated or misplaced chunk change the payload.
  ASSERT_EQ(::setsockopt(p.near.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string payload(3 * 1024 * 1024 + 17, 'a');
  for (std::size_t i = 0; i < payload.size(); i += 997)
    payload[i] = static_cast<char>('0' + i % 10);
  // The writer runs on its own thread because, with the small buffer, its sends can only complete
  // while the main thread reads.
  std::thread writer([&] {
    auto written = write_frame(Frame::from_text(payload), p.near);
    EXPECT_TRUE(written);
  });
  auto read = try_read_frame(p.far);
  writer.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->payload, payload);
}

// A frame cut after the type byte and after the length, each piece arriving after the
// receive timeout: the decoder keeps what came, and the frame after it is read too.
TEST(FrameReading, FrameCutByTimeoutsResumesWithItsDecoder) {
  Pair p = socket_pair();
  set_receive_timeout(p.near, 20);
  // The decoder is passed to each read and keeps the part of a frame already received across
  // timed-out calls.
  FrameDecoder decoder;
  const std::string payload = R"({"source":"cut"})";
  // The pieces are the type byte alone, the rest of the header, the first 4 payload bytes, then
  // the rest of the payload followed by a whole second frame.
  const std::string pieces[] = {header(1, payload.size()).substr(0, 1),
                                header(1, payload.size()).substr(1), payload.substr(0, 4),
                                payload.substr(4) + header(1, 2) + "[]"};
  for (std::size_t i = 0; i + 1 < std::size(pieces); ++i) {
    send_all(p.far, pieces[i]);
    auto read = try_read_frame(p.near, decoder);
    ASSERT_FALSE(read) << "piece " << i;
    EXPECT_TRUE(read.error().is_would_block()) << render(read.error());
    // After each of the first three pieces the frame is incomplete: the read times out as
    // would-block and the decoder still holds the frame.
    EXPECT_TRUE(decoder.in_frame());
  }
  send_all(p.far, pieces[std::size(pieces) - 1]);
  auto first = try_read_frame(p.near, decoder);
  ASSERT_TRUE(first) << render(first.error());
  EXPECT_EQ(first->payload, payload);
  auto second = try_read_frame(p.near, decoder);
  ASSERT_TRUE(second) << render(second.error());
  EXPECT_EQ(second->payload, "[]");
  EXPECT_FALSE(decoder.in_frame());
  // The peer closing inside a kept frame is the end of the stream inside a frame.
  send_all(p.far, header(1, 9));
  EXPECT_FALSE(try_read_frame(p.near, decoder));
  p.far.reset();
  auto end = try_read_frame(p.near, decoder);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().io.kind, IoErrorKind::UnexpectedEof) << render(end.error());
}

// Counts SIGUSR1 deliveries. It is atomic because the handler runs on the reader thread while the
// main thread polls the count.
std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1, std::memory_order_relaxed); }

// A stop and continue of the process, or any handled signal, interrupts a receive that
// has a timeout with EINTR: the type byte receive included, it is repeated.
TEST(FrameReading, InterruptedReceivesAreRepeated) {
  struct sigaction action {};
  // Without SA_RESTART, a handler run during the blocked recv makes it return EINTR instead of
  // resuming, which is what the reader must repeat.
  action.sa_handler = count_interruption;  // no SA_RESTART
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  // The header is 5 bytes, so cut 0 is before the type byte, 1 is after it, 3 is inside the length
  // and 7 is two bytes into the payload.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
    SCOPED_TRACE(cut);
    Pair p = socket_pair();
    const std::string wire = header(1, 4) + "[11]";
    send_all(p.far, wire.substr(0, cut));
    std::atomic<bool> reading{false};
    // Starts as a failure, so the success check below proves the reader thread assigned a frame.
    Result<Frame, FrameError> read = fail(FrameError::invalid_frame_type(0));
    std::thread reader([&] {
      reading = true;
      read = try_read_frame(p.near);
    });
    while (!reading) std::this_thread::yield();
    int before = g_interruptions.load();
    for (int i = 0; i < 50 && g_interruptions.load() < before + 3; ++i) {
      ::pthread_kill(reader.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The rest of the frame is sent only after the interruptions, so they hit a reader that is
    // still waiting.
    send_all(p.far, wire.substr(cut));
    reader.join();
    EXPECT_GE(g_interruptions.load(), before + 3);
    ASSERT_TRUE(read) << render(read.error());
    EXPECT_EQ(read->payload, "[11]");
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// The largest accepted payload is read whole; one byte more is refused before any
// payload memory is taken (see also FailuresByCase).
TEST(FrameReading, LengthBoundIsInclusive) {
  Pair p = socket_pair();
  std::string payload(kMaxFrameLength, 'b');
  // The payload at the bound is written from another thread because it is larger than the socket
  // buffers.
  std::thread writer([&] { EXPECT_TRUE(write_frame(Frame::from_text(payload), p.far)); });
  auto read = try_read_frame(p.near);
  writer.join();
  ASSERT_TRUE(read) << render(read.error());
  EXPECT_EQ(read->payload.size(), std::size_t{kMaxFrameLength});

  // feed on a header at the bound succeeds with no frame yet and leaves the decoder inside the
  // frame. A header one above the bound is refused by feed itself as InvalidData, and that decoder
  // is not left inside a frame.
  FrameDecoder decoder;
  std::string at_bound = header(1, kMaxFrameLength);
  std::string_view bytes = at_bound;
  // feed moves bytes past whatever it consumed; the loop in SameResultForEveryCut relies on this.
  auto step = decoder.feed(bytes);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->has_value());
  EXPECT_TRUE(decoder.in_frame());
  std::string above = header(1, kMaxFrameLength + 1);
  bytes = above;
  FrameDecoder refusing;
  step = refusing.feed(bytes);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().io.kind, IoErrorKind::InvalidData) << render(step.error());
  EXPECT_FALSE(refusing.in_frame());
}

// The decoder alone: a byte stream gives the same frames and errors however it is cut.
TEST(FrameDecoding, SameResultForEveryCut) {
  const std::string payload = "\"" + std::string(70000, 'z') + "\"";  // above the upfront part
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> frames;
    // Holds the expected start of the rendering, whether the error comes from feed or from
    // end_of_stream.
    std::string error;  // rendering of the error after the frames, or of the end of stream
  };
  const Case cases[] = {
      {"three frames",
       header(1, 2) + "{}" + header(1, 0) + header(1, payload.size()) + payload,
       {"{}", "", payload},
       "InvalidFrameType(0)"},
      {"type byte 9 after a frame",
       header(1, 2) + "[]" + "\x09rest",
       {"[]"},
       "InvalidFrameType(9)"},
      {"ends inside the length",
       header(1, 2) + "[]" + "\x01\x00",
       {"[]"},
       R"(Io(Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" }))"},
      {"length above the bound",
       header(1, kMaxFrameLength + 1) + "x",
       {},
       "Io(Custom { kind: InvalidData"},
  };
  for (const Case& c : cases) {
    // Piece sizes of 1, 3, 4096 and the whole wire put cut points inside headers and payloads and
    // at frame boundaries.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, c.wire.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      FrameDecoder decoder;
      std::vector<std::string> frames;
      std::string error;
      // Stops at the first error, so no bytes are fed after a failure.
      for (std::size_t at = 0; at < c.wire.size() && error.empty(); at += piece) {
        std::string_view bytes = std::string_view(c.wire).substr(at, piece);
        // One feed can return a frame before using all the bytes of a piece, so it is called until
        // the piece is empty.
        while (!bytes.empty() && error.empty()) {
          auto step = decoder.feed(bytes);
          if (!step) {
            error = render(step.error());
          } else if (step->has_value()) {
            frames.push_back(std::move((*step)->payload));
          }
        }
      }
      // If the bytes ran out without an error, end_of_stream gives the closing one:
      // InvalidFrameType(0) between frames, and UnexpectedEof inside a frame.
      if (error.empty()) error = render(decoder.end_of_stream());
      EXPECT_EQ(frames, c.frames);
      // rfind with position 0 returns 0 only when error starts with c.error, which makes it a
      // prefix test.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
}

TEST(FrameWriting, PeerGoneIsAnIoErrorNotASignal) {
  Pair p = socket_pair();
  p.far.reset();
  // MSG_NOSIGNAL-style writing makes a closed peer a BrokenPipe Io error carrying EPIPE, rather
  // than a SIGPIPE that would end the test process.
  auto written = write_frame(Frame::from_text(kReadyNotice), p.near);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, FrameError::Kind::Io);
  EXPECT_EQ(written.error().io.kind, IoErrorKind::BrokenPipe) << render(written.error());
  EXPECT_EQ(written.error().io.code, EPIPE);
}

TEST(FrameWriting, EmptyPayloadIsHeaderOnly) {
  Pair p = socket_pair();
  ASSERT_TRUE(write_frame(Frame::from_text(""), p.near));
  // An empty payload is sent as the 5 header bytes only.
  EXPECT_EQ(receive_some(p.far, 16), header(1, 0));
}

// Trace lines of failed decodes, captured from the sink.
std::mutex g_trace_mutex;
std::vector<std::string> g_trace;
// The sink appends each trace line under g_trace_mutex.
void capture_trace(std::string_view line) {
  std::lock_guard lock(g_trace_mutex);
  g_trace.emplace_back(line);
}

TEST(Deserialize, FailuresAreJsonWithTraceLine) {
  // The sink is process-wide and is reset at the end, so other tests do not capture lines.
  set_frame_trace_sink(&capture_trace);
  g_trace.clear();
  // Each case pairs a payload with the start of its trace line. For bytes that are not UTF-8, the
  // line shows "Invalid utf8" in place of the payload.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"source\":\"\xff\"}", "deserialize() failed: payload is Invalid utf8 : "},
      {"{\"source\":1}",
       "deserialize() failed: payload is {\"source\":1} : invalid type: integer `1`"},
      {"{\"source\":\"a\"}x",
       "deserialize() failed: payload is {\"source\":\"a\"}x : trailing characters"},
  };
  for (const auto& [payload, trace_prefix] : cases) {
    auto decoded = deserialize<InitFrame>(Frame::from_text(payload));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, FrameError::Kind::Json);
    ASSERT_FALSE(g_trace.empty());
    EXPECT_EQ(g_trace.back().rfind(trace_prefix, 0), 0u) << g_trace.back();
    // The trace line ends with the error's JSON text, and that text carries the line and column.
    EXPECT_EQ(g_trace.back().substr(g_trace.back().size() - decoded.error().json.size()),
              decoded.error().json);
    EXPECT_NE(decoded.error().json.find(" at line 1 column "), std::string::npos);
  }
  set_frame_trace_sink(nullptr);
  std::size_t lines = g_trace.size();
  // With no sink installed, a failed decode adds no trace line.
  EXPECT_FALSE(deserialize<InitFrame>(Frame::from_text("{")));
  EXPECT_EQ(g_trace.size(), lines);
}

TEST(Deserialize, WhitespaceAfterTheValue) {
  // Whitespace after the value is accepted, and any other trailing character is refused.
  EXPECT_TRUE(deserialize<InitFrame>(Frame::from_text("{\"source\":\"a\"} \n\r\t")));
  EXPECT_FALSE(deserialize<InitFrame>(Frame::from_text("{\"source\":\"a\"} ;")));
  auto messages = deserialize<ClientMessages>(
      Frame::from_text(R"([{"timestamp":5,"seq_number":1,"payload":{"Name":"a"}}])"));
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].timestamp, 5u);
}

TEST(FrameErrorText, Renderings) {
  EXPECT_EQ(render(FrameError::invalid_frame_type(2)), "InvalidFrameType(2)");
  EXPECT_EQ(fmt::format("{}", FrameError::from_json("missing field `source` at line 1 column 2")),
            "Json(\"missing field `source` at line 1 column 2\")");
  // An errno-based error renders in Os form, and EAGAIN is shown with kind WouldBlock.
  EXPECT_EQ(render(FrameError::from_io(IoError::from_errno(EAGAIN))).rfind("Io(Os { code: ", 0),
            0u);
  EXPECT_NE(render(FrameError::from_io(IoError::from_errno(EAGAIN))).find("kind: WouldBlock"),
            std::string::npos);
  // EWOULDBLOCK also counts as would-block, but ECONNRESET does not.
  EXPECT_TRUE(FrameError::from_io(IoError::from_errno(EWOULDBLOCK)).is_would_block());
  EXPECT_FALSE(FrameError::from_io(IoError::from_errno(ECONNRESET)).is_would_block());
}

}  // namespace
}  // namespace tally
