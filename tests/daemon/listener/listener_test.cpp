// The client listener in process: a real socket, a broker with a "queue" channel read
// by the test, and the log lines written by the connection and filter threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/frame.h"
#include "listener/listener.h"
#include "log_capture.h"
#include "process.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "test_client.h"

namespace tally {
namespace {

using namespace std::chrono_literals;
using mfx::test::eventually;
using test::TestClient;

// One log file for the whole program: the environment must not change while the
// listeners of earlier tests still run. Never destroyed for the same reason.
test::LogCapture& capture() {
  static auto* dir = new mfx::test::TempDir();
  static auto* log = new test::LogCapture(dir->path());
  return *log;
}

const FilterFrame kInitialFilter{2147483647, 2147483647, 2147483647};

std::string filter_frame_bytes(const FilterFrame& filter) {
  std::string json = write_json(filter);
  std::string bytes{'\x01', '\0', '\0', '\0', static_cast<char>(json.size())};
  return bytes + json;
}

ClientMessage message(std::uint64_t seq, std::string name = "metric") {
  return ClientMessage{1000 + seq, seq, ClientPayload{.Name = std::move(name)}};
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    capture();
    log::install(true);
    capture().clear();
    broker_ = MessageBroker::new_shared();
    auto [sender, receiver] = make_channel<BrokerMessage>();
    queue_ = std::make_unique<ActorReceiver>(std::move(receiver));
    ASSERT_TRUE(broker_->lock()->add_actor("queue", sender));
    filter_ = make_current_filter();
    sources_ = make_shared_guarded<std::unordered_set<std::string>>();
    config_.socket_path = dir_.path() + "/tally.sock";
  }

  void start() {
    ASSERT_EQ(start_detached_thread(
                  "socket listener", kServiceThreadStack,
                  [config = config_, broker = broker_, filter = filter_, sources = sources_] {
                    run_listener(config, broker, filter, sources);
                  }),
              0);
  }

  std::optional<TestClient> client() { return TestClient::connect(config_.socket_path); }

  TestClient admitted(const std::string& source) {
    auto c = client();
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->identify(source));
    // The filter thread is registered just after the greeting.
    EXPECT_TRUE(eventually([&] {
      for (const std::string& name : broker_->lock()->actor_names()) {
        if (name.starts_with("client-" + source + "-")) return true;
      }
      return false;
    }));
    return std::move(*c);
  }

  std::vector<std::string> log() const { return capture().texts(); }
  bool log_has(const std::string& line, int times = 1) const {
    return eventually([&] { return test::count(capture().lines(), line) >= times; }, 10s);
  }

  // Next message on the queue's channel, waiting a little.
  std::optional<BrokerMessage> queued() {
    std::optional<BrokerMessage> message;
    eventually([&] { return (message = queue_->try_recv()).has_value(); }, 10s);
    return message;
  }

  bool source_admitted(const std::string& source) { return sources_->lock()->contains(source); }

  // Every line of this module is written at its fixed level.
  void TearDown() override {
    const std::pair<const char*, char> levels[] = {
        {"Couldn't bind: ", 'E'},
        {"Successfully chmod 0660 ", 'I'},
        {"Failed to chmod 0660 ", 'E'},
        {"New unix socket client connected.", 'D'},
        {"Lock try_read_frame unexpected error ", 'E'},
        {"Invalid frame (", 'D'},
        {"Source already connected, closing connection", 'D'},
        {"Accepting connection from ", 'I'},
        {"Sent initial filter: ", 'D'},
        {"FilterAck is ", 'D'},
        {"Not a filter ack", 'D'},
        {"Got frame from ", 'D'},
        {"Invalid seq_number, closing connection", 'D'},
        {"Invalid payload: ", 'D'},
        {"Closing connection: ", 'D'},
        {"About to send filter to RIL: ", 'I'},
        {"Stream lock acquired", 'I'},
        {"Updated filter: ", 'I'},
    };
    for (const test::LogLine& line : capture().lines()) {
      EXPECT_EQ(line.tag, "TallyDaemon");
      for (auto [prefix, priority] : levels) {
        if (line.text.starts_with(prefix)) {
          EXPECT_EQ(line.priority, priority) << line.text;
        }
      }
    }
  }

  // Thread ids of this process's threads named `name`.
  static std::set<std::string> threads_named(const std::string& name) {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm = mfx::test::read_file(task.path().string() + "/comm");
      if (comm == name + "\n") ids.insert(task.path().filename().string());
    }
    return ids;
  }

  // The daemon ends a closed connection with these two lines; wait for them so that
  // the next test starts with a quiet log.
  void close_client(TestClient& c, const std::string& source) {
    ::shutdown(c.fd().get(), SHUT_RDWR);
    EXPECT_TRUE(log_has("Invalid frame (InvalidFrameType(0)), closing connection for " + source));
  }

  mfx::test::TempDir dir_;
  Config config_;
  SharedBroker broker_;
  std::unique_ptr<ActorReceiver> queue_;
  CurrentFilter filter_;
  ConnectedSources sources_;
};

// Reads until the peer has shut the connection: true if nothing but the end came. The
// daemon closes its descriptor once both threads of the connection have let go; bytes
// it never read then make the end a reset instead of an end of stream.
::testing::AssertionResult closed_without_frames(TestClient& c) {
  c.set_receive_timeout(10s);
  auto frame = c.read_frame();
  if (frame) return ::testing::AssertionFailure() << "a frame came: " << frame->payload;
  if (frame.error().kind == FrameError::Kind::InvalidFrameType && frame.error().frame_type == 0)
    return ::testing::AssertionSuccess();
  if (frame.error().kind == FrameError::Kind::Io &&
      frame.error().io.kind == IoErrorKind::ConnectionReset)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << render(frame.error());
}

TEST_F(Listener, GreetingBytesAndActorName) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send_frame(Frame::from_json(InitFrame{"modem"})));
  std::string expected =
      std::string("\x01\x00\x00\x00\x0e{\"ready\":true}", 19) + filter_frame_bytes(kInitialFilter);
  std::string received;
  ASSERT_TRUE(eventually([&] {
    char buffer[256];
    ssize_t n = ::recv(c->fd().get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    return received.size() >= expected.size();
  }));
  EXPECT_EQ(received, expected);
  ASSERT_TRUE(log_has(
      "Sent initial filter: FilterFrame { nc: 2147483647, nd: 2147483647, ne: 2147483647 }"));
  EXPECT_TRUE(broker_->lock()->has_actor("client-modem-1"));

  TestClient second = admitted("gps");
  EXPECT_TRUE(broker_->lock()->has_actor("client-gps-2"));

  std::vector<std::string> expected_lines = {
      "New unix socket client connected.",
      "Accepting connection from modem",
      "Sent initial filter: FilterFrame { nc: 2147483647, nd: 2147483647, ne: 2147483647 }",
  };
  auto lines = log();
  auto start = std::find(lines.begin(), lines.end(), "New unix socket client connected.");
  ASSERT_GE(lines.end() - start, 3);
  EXPECT_EQ(std::vector<std::string>(start, start + 3), expected_lines);
  close_client(*c, "modem");
  close_client(second, "gps");
}

TEST_F(Listener, AcknowledgesInOrderAndQueuesValidPayloads) {
  start();
  TestClient c = admitted("radio");
  ClientMessage with_dt = message(3);
  with_dt.payload.DT = "client time";
  ClientMessages batch{message(1), message(2, ""), with_dt};
  batch[1].payload.RI6 = 5;
  ASSERT_TRUE(c.send_messages(batch));
  auto acks = c.read_acks(3);
  ASSERT_TRUE(acks);
  EXPECT_EQ((*acks)[0], (MessageAck{true, 1, std::nullopt}));
  EXPECT_EQ((*acks)[1], (MessageAck{false, 2, "EmptyName"}));
  EXPECT_EQ((*acks)[2], (MessageAck{true, 3, std::nullopt}));

  auto first = queued();
  ASSERT_TRUE(first);
  // Records reach the queue as their compact JSON, DT filled where it was absent.
  auto record_of = [](const BrokerMessage& message) -> std::optional<ClientPayload> {
    auto* record = std::get_if<message::NewClientMessage>(&message);
    if (record == nullptr) return std::nullopt;
    auto payload = read_json<ClientPayload>(record->json);
    if (!payload) return std::nullopt;
    return *payload;
  };
  auto payload = record_of(*first);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Name, "metric");
  ASSERT_TRUE(payload->DT);
  EXPECT_EQ(payload->DT->back(), 'Z');
  auto third = queued();
  ASSERT_TRUE(third);
  payload = record_of(*third);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->DT, "client time");
  EXPECT_FALSE(queue_->try_recv());

  ASSERT_TRUE(log_has("Invalid payload: The payload name is mandatory and can't be empty."));
  for (const char* line : {"Not a filter ack", "Got frame from radio: seq=1, timestamp=1001",
                           "Got frame from radio: seq=2, timestamp=1002",
                           "Got frame from radio: seq=3, timestamp=1003"}) {
    EXPECT_EQ(test::count(capture().lines(), line), 1) << line;
  }
  close_client(c, "radio");
}

TEST_F(Listener, SequenceRules) {
  struct Case {
    std::vector<std::uint64_t> seqs;
    std::size_t acked;  // acknowledgements before the end
    bool closed;
  };
  const Case cases[] = {
      {{1, 2, 3}, 3, false}, {{1, 2, 3, 3}, 3, true}, {{1, 2, 1, 2}, 4, false},
      {{0}, 0, true},        {{1, 5, 9}, 3, false},   {{4, 2}, 1, true},
  };
  start();
  for (const Case& k : cases) {
    std::string source = "seq";
    for (auto s : k.seqs) source += "-" + std::to_string(s);
    SCOPED_TRACE(source);
    TestClient c = admitted(source);
    ClientMessages batch;
    for (auto s : k.seqs) batch.push_back(message(s));
    ASSERT_TRUE(c.send_messages(batch));
    auto acks = c.read_acks(k.acked);
    ASSERT_TRUE(acks);
    for (std::size_t i = 0; i < k.acked; ++i) EXPECT_EQ((*acks)[i].seq_number, k.seqs[i]);
    if (k.closed) {
      EXPECT_TRUE(closed_without_frames(c));
      EXPECT_TRUE(eventually([&] { return !source_admitted(source); }));
      // The source may come back at once, with a fresh count.
      TestClient again = admitted(source);
      ASSERT_TRUE(again.send_messages({message(1)}));
      EXPECT_TRUE(again.read_acks(1));
      close_client(again, source);
    } else {
      close_client(c, source);
    }
  }
  EXPECT_EQ(test::count(capture().lines(), "Invalid seq_number, closing connection"), 3);
}

TEST_F(Listener, DuplicateSourceIsRefusedUntilTheFirstLeaves) {
  start();
  TestClient first = admitted("dup");
  auto second = client();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->send_frame(Frame::from_json(InitFrame{"dup"})));
  EXPECT_TRUE(closed_without_frames(*second));
  EXPECT_TRUE(log_has("Source already connected, closing connection"));
  // The first connection is untouched.
  ASSERT_TRUE(first.send_messages({message(1)}));
  EXPECT_TRUE(first.read_acks(1));
  close_client(first, "dup");
  TestClient third = admitted("dup");
  close_client(third, "dup");
}

TEST_F(Listener, FirstFrameNotAnInitFrameAdmitsAnEmptySource) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send_messages({message(1)}));
  auto ready = c->read_frame();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->payload, kReadyNotice);
  ASSERT_TRUE(c->read_filter());
  EXPECT_TRUE(log_has("Accepting connection from "));
  EXPECT_TRUE(source_admitted(""));
  // Its next frames are served; the consumed first frame had no answer.
  ASSERT_TRUE(c->send_messages({message(1)}));
  auto acks = c->read_acks(1);
  ASSERT_TRUE(acks);
  EXPECT_EQ((*acks)[0].seq_number, 1u);

  // A connection that fails before identifying does not take the empty source's entry.
  auto early = client();
  ASSERT_TRUE(early);
  ::shutdown(early->fd().get(), SHUT_RDWR);
  EXPECT_TRUE(log_has("Invalid frame (InvalidFrameType(0)), closing connection for "));
  EXPECT_TRUE(source_admitted(""));
  auto twin = client();
  ASSERT_TRUE(twin);
  ASSERT_TRUE(twin->send_frame(Frame::from_json(InitFrame{""})));
  EXPECT_TRUE(closed_without_frames(*twin));
  close_client(*c, "");
}

TEST_F(Listener, FilterAckGoesToTheQueueWithoutAnswer) {
  start();
  TestClient c = admitted("acker");
  ASSERT_TRUE(c.send_filter_ack(FilterAck{"filter", true, std::nullopt}));
  auto forwarded = queued();
  ASSERT_TRUE(forwarded);
  auto* ack = std::get_if<message::FilterAck>(&*forwarded);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->ack, (FilterAck{"filter", true, std::nullopt}));
  EXPECT_TRUE(log_has("FilterAck is FilterAck { kind: \"filter\", success: true, reason: None }"));
  c.set_receive_timeout(200ms);
  auto nothing = c.read_frame();
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is_would_block());
  close_client(c, "acker");
}

TEST_F(Listener, NewFilterReachesEveryClient) {
  start();
  TestClient a = admitted("a");
  TestClient b = admitted("b");
  FilterFrame filter{1, 2, 3};
  broker_->lock()->broadcast(BrokerMessage(message::NewFilter{filter}));
  EXPECT_EQ(a.read_filter(), filter);
  EXPECT_EQ(b.read_filter(), filter);
  const std::string shown = "FilterFrame { nc: 1, nd: 2, ne: 3 }";
  EXPECT_TRUE(log_has("About to send filter to RIL: " + shown, 2));
  EXPECT_TRUE(log_has("Stream lock acquired", 2));
  EXPECT_TRUE(log_has("Updated filter: " + shown, 2));
  // A later client gets the current filter as its initial filter.
  *filter_->lock() = filter;
  auto c = client();
  ASSERT_TRUE(c);
  FilterFrame initial{};
  ASSERT_TRUE(c->identify("c", &initial));
  EXPECT_EQ(initial, filter);
  close_client(a, "a");
  close_client(b, "b");
  close_client(*c, "c");
}

TEST_F(Listener, FailedFilterWriteClosesTheConnectionOnce) {
  start();
  TestClient c = admitted("broken");
  ASSERT_EQ(::shutdown(c.fd().get(), SHUT_RD), 0);  // the daemon's writes now fail
  broker_->lock()->broadcast(BrokerMessage(message::NewFilter{FilterFrame{4, 5, 6}}));
  ASSERT_TRUE(eventually([&] {
    auto lines = log();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Closing connection: Io(Os { code: 32, kind: BrokenPipe") &&
             l.ends_with(" broken");
    });
  }));
  // The connection thread then meets the shut connection and closes too.
  EXPECT_TRUE(log_has("Invalid frame (InvalidFrameType(0)), closing connection for broken"));
  EXPECT_FALSE(source_admitted("broken"));
  TestClient again = admitted("broken");
  EXPECT_TRUE(source_admitted("broken"));
  close_client(again, "broken");
}

// A connection that ends takes its broker entry with it: its filter thread ends
// without a trace, a broadcast reaches only live clients, and a later connection under
// the same actor name is served as usual.
TEST_F(Listener, EndedConnectionLeavesNoEntryAndNoFilterThread) {
  start();
  std::set<std::string> before = threads_named("listener filter");  // earlier tests' may still end
  TestClient first = admitted("again");
  ASSERT_TRUE(broker_->lock()->has_actor("client-again-1"));
  std::set<std::string> added;  // the thread names itself once it runs
  ASSERT_TRUE(eventually([&] {
    added.clear();
    for (const std::string& id : threads_named("listener filter"))
      if (!before.contains(id)) added.insert(id);
    return added.size() == 1;
  }));
  close_client(first, "again");
  EXPECT_TRUE(eventually([&] { return !broker_->lock()->has_actor("client-again-1"); }));
  EXPECT_TRUE(
      eventually([&] { return !threads_named("listener filter").contains(*added.begin()); }));
  EXPECT_EQ(broker_->lock()->actor_names(), std::vector<std::string>{"queue"});

  capture().clear();
  TestClient second = admitted("again");  // registers client-again-1 once more
  broker_->lock()->broadcast(BrokerMessage(message::NewFilter{FilterFrame{7, 8, 9}}));
  EXPECT_EQ(second.read_filter(), (FilterFrame{7, 8, 9}));
  EXPECT_TRUE(log_has("Updated filter: FilterFrame { nc: 7, nd: 8, ne: 9 }"));
  EXPECT_EQ(test::count(capture().lines(), "Stream lock acquired"), 1);
  close_client(second, "again");
}

TEST_F(Listener, UndecodableFrameClosesTheConnection) {
  start();
  TestClient c = admitted("bad");
  ASSERT_TRUE(c.send_frame(Frame::from_text(R"({"neither":1})")));
  EXPECT_TRUE(closed_without_frames(c));
  EXPECT_TRUE(log_has("Not a filter ack"));
  auto lines = log();
  auto closing = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Closing connection: Json(");
  });
  ASSERT_NE(closing, lines.end());
  EXPECT_TRUE(closing->ends_with(") bad")) << *closing;
  EXPECT_TRUE(eventually([&] { return !source_admitted("bad"); }));
}

TEST_F(Listener, MissingQueueClosesWithoutAnswer) {
  broker_ = MessageBroker::new_shared();  // no "queue" registered
  start();
  TestClient c = admitted("lost");
  ASSERT_TRUE(c.send_messages({message(1)}));
  EXPECT_TRUE(closed_without_frames(c));
  EXPECT_TRUE(log_has("Closing connection: NoSuchTarget lost"));
  EXPECT_TRUE(eventually([&] { return !source_admitted("lost"); }));
}

// Acknowledgements are written per frame: those of the messages before a failed queue
// send still reach the client before the connection closes, and none after it.
TEST_F(Listener, AnswersBeforeAFailedSendAreWritten) {
  broker_ = MessageBroker::new_shared();  // no "queue" registered
  start();
  TestClient c = admitted("partial");
  ASSERT_TRUE(c.send_messages({message(1, ""), message(2, ""), message(3), message(4, "")}));
  auto acks = c.read_acks(2);
  ASSERT_TRUE(acks);
  EXPECT_EQ((*acks)[0], (MessageAck{false, 1, "EmptyName"}));
  EXPECT_EQ((*acks)[1], (MessageAck{false, 2, "EmptyName"}));
  EXPECT_TRUE(closed_without_frames(c));
  EXPECT_TRUE(log_has("Closing connection: NoSuchTarget partial"));
  EXPECT_EQ(test::count(capture().lines(), "Got frame from partial: seq=4, timestamp=1004"), 0);
}

// A queue that falls behind holds its clients back: records wait for room in the
// queue's channel, which never holds more than its room, and the frame's
// acknowledgements come only once all of its records are queued.
TEST_F(Listener, AQueueThatFallsBehindHoldsTheClientBack) {
  // Room for three of these records and not four: each costs the fixed part and its
  // text, whose DT takes 20 to 30 characters.
  ClientPayload widest = message(1).payload;
  widest.DT = "2026-01-01T00:00:00.123456789Z";
  const std::size_t most =
      ChannelTraits<BrokerMessage>::cost(BrokerMessage(message::NewClientMessage::of(widest)));
  {
    auto broker = broker_->lock();
    broker->remove_actor("queue");
    auto [sender, receiver] = make_channel<BrokerMessage>(2 * most + 1);
    queue_ = std::make_unique<ActorReceiver>(std::move(receiver));
    ASSERT_TRUE(broker->add_actor("queue", sender));
  }
  start();
  TestClient c = admitted("steady");
  ASSERT_TRUE(c.send_messages({message(1), message(2), message(3), message(4), message(5)}));
  ASSERT_TRUE(log_has("Got frame from steady: seq=3, timestamp=1003"));
  c.set_receive_timeout(200ms);
  EXPECT_FALSE(c.read_frame()) << "acknowledged before its records were queued";
  std::vector<BrokerMessage> taken;
  EXPECT_EQ(queue_->try_recv_many(taken, 10), 3u);
  for (int n = 0; n < 2; ++n) {
    auto next = queued();
    ASSERT_TRUE(next);
  }
  c.set_receive_timeout(10s);
  auto acks = c.read_acks(5);
  ASSERT_TRUE(acks);
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    EXPECT_EQ((*acks)[seq - 1], (MessageAck{true, seq, std::nullopt}));
  }
}

// Hostile or broken peers: each is closed, and a well-behaved client is served after.
TEST_F(Listener, HostileInputLeavesOthersServed) {
  start();
  TestClient good = admitted("good");
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_prefix;  // after "Lock try_read_frame unexpected error "
  };
  const Case cases[] = {
      {"huge length", std::string("\x01\xff\xff\xff\xff", 5), "Io(Custom { kind: InvalidData"},
      {"type byte 2", std::string("\x02\x00\x00\x00\x02{}", 7), "InvalidFrameType(2)"},
      {"stops mid-frame", std::string("\x01\x00\x00\x00\x10{\"a\"", 9),
       "Io(Custom { kind: UnexpectedEof"},
      {"garbage", "GET / HTTP/1.1\r\n\r\n", "InvalidFrameType(71)"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string source = "hostile-" + std::to_string(++n);
    TestClient bad = admitted(source);
    ASSERT_EQ(::send(bad.fd().get(), k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(k.bytes.size()));
    if (std::string_view(k.name) == "stops mid-frame") ::shutdown(bad.fd().get(), SHUT_WR);
    EXPECT_TRUE(closed_without_frames(bad));
    EXPECT_TRUE(eventually([&] {
      auto lines = log();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with(std::string("Lock try_read_frame unexpected error ") + k.error_prefix);
      });
    }));
    EXPECT_TRUE(eventually([&] { return !source_admitted(source); }));
    ASSERT_TRUE(good.send_messages({message(static_cast<std::uint64_t>(n))}));
    EXPECT_TRUE(good.read_acks(1));
  }
  close_client(good, "good");
}

TEST_F(Listener, ClientThatNeverReadsDoesNotStopOthers) {
  start();
  TestClient deaf = admitted("deaf");
  // Frames of many acknowledgements each, until the daemon's writes back stall.
  ClientMessages batch;
  for (std::uint64_t i = 1; i <= 200; ++i) batch.push_back(message(i));
  int sent = 0;
  int small = 16 * 1024;
  ::setsockopt(deaf.fd().get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (; sent < 50; ++sent) {
    Frame frame = Frame::from_json(batch);
    for (auto& m : batch) m.seq_number += 200;
    std::string wire = std::string{'\x01'} + std::string(4, '\0') + frame.payload;
    std::uint32_t length = static_cast<std::uint32_t>(frame.payload.size());
    for (int i = 0; i < 4; ++i) wire[1 + i] = static_cast<char>(length >> (24 - 8 * i));
    if (::send(deaf.fd().get(), wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
  }
  EXPECT_GT(sent, 0);
  TestClient other = admitted("hearing");
  ASSERT_TRUE(other.send_messages({message(1), message(2)}));
  EXPECT_TRUE(other.read_acks(2));
  close_client(other, "hearing");
  ::shutdown(deaf.fd().get(), SHUT_RDWR);
  EXPECT_TRUE(eventually([&] { return !source_admitted("deaf"); }, 20s));
}

TEST_F(Listener, SocketFileModeAndLeftover) {
  mfx::test::write_file(config_.socket_path, "leftover", 0600);
  start();
  ASSERT_TRUE(log_has("Successfully chmod 0660 " + config_.socket_path));
  struct stat info {};
  ASSERT_EQ(::stat(config_.socket_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  TestClient c = admitted("file");
  close_client(c, "file");
}

TEST_F(Listener, PathLengthLimit) {
  // 108 bytes do not fit sun_path with its terminator; 107 do.
  std::string base = dir_.path() + "/";
  std::string too_long = base + std::string(108 - base.size(), 'x');
  std::string longest = base + std::string(107 - base.size(), 'y');
  ASSERT_EQ(too_long.size(), 108u);
  auto refused = open_listener_socket(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path must be shorter than SUN_LEN");
  auto accepted = open_listener_socket(longest);
  ASSERT_TRUE(accepted) << accepted.error();
  auto interior = open_listener_socket(base + std::string("a\0b", 3));
  ASSERT_FALSE(interior);
  EXPECT_EQ(interior.error(), "paths may not contain interior null bytes");

  config_.socket_path = too_long;
  start();
  EXPECT_TRUE(log_has("Couldn't bind: path must be shorter than SUN_LEN"));
}

// An empty path would bind the abstract namespace, open to any local process.
TEST_F(Listener, AnEmptyPathIsRefused) {
  auto refused = open_listener_socket("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path must not be empty");

  config_.socket_path = "";
  start();
  EXPECT_TRUE(log_has("Couldn't bind: path must not be empty"));
  EXPECT_EQ(test::count(capture().lines(), "Failed to chmod 0660 "), 0);
}

}  // namespace
}  // namespace tally
