// Pieces of the collector relay: the retry delays, the reading of filter lines, and
// the connection cycle against a collector that comes and goes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "base/fd.h"
#include "log_capture.h"
#include "process.h"
#include "runtime/broker.h"
#include "runtime/filter_lines.h"
#include "runtime/log.h"
#include "runtime/relay_thread.h"

namespace {

using namespace std::chrono_literals;
using tally::FilterLine;
using tally::FilterLineBuffer;
using tally::read_filter_line;
using tally::UniqueFd;

// Every blocking call on a test socket gives up after this, so a fault fails the test
// with a message instead of hanging it.
constexpr timeval kSocketDeadline{5, 0};

void set_deadlines(const UniqueFd& fd) {
  ASSERT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kSocketDeadline, sizeof kSocketDeadline),
            0);
  ASSERT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSocketDeadline, sizeof kSocketDeadline),
            0);
}

TEST(RetryDelayTest, DoublesUpToTenSeconds) {
  std::vector<std::uint64_t> waits;
  std::uint64_t delay = 1;
  for (int i = 0; i < 6; ++i) waits.push_back(delay = tally::next_retry_delay(delay));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{2, 4, 8, 10, 10, 10}));
}

class FilterLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    relay_end_.reset(pair[0]);
    collector_end_.reset(pair[1]);
    set_deadlines(relay_end_);
    set_deadlines(collector_end_);
  }
  void send_text(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = send(collector_end_.get(), text.data(), text.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  UniqueFd relay_end_, collector_end_;
};

// The lines that `pieces`, received one after the other, make; "<end>" marks the line
// that the end of the stream gave.
std::vector<std::string> split(const std::vector<std::string>& pieces, bool end_of_stream) {
  FilterLineBuffer buffer;
  std::vector<std::string> lines;
  for (const std::string& piece : pieces) {
    buffer.received.append(piece);
    while (auto line = tally::take_filter_line(buffer)) {
      EXPECT_FALSE(line->too_long);
      lines.push_back(line->bytes);
    }
  }
  if (end_of_stream) lines.push_back("<end>" + tally::take_last_filter_line(buffer).bytes);
  return lines;
}

TEST(FilterLineSplit, EveryLineIsKeptWhereverTheReadsCutTheBytes) {
  struct Case {
    std::vector<std::string> pieces;
    bool end_of_stream;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\n"}, false, {"a"}},
      {{"a\r"}, false, {"a"}},
      {{"a\nb\r\nc\rd\n"}, false, {"a", "b", "c", "d"}},
      {{"a\nb"}, false, {"a"}},
      {{"a\nb", "c\n"}, false, {"a", "bc"}},
      // CR LF is one terminator, also split between two reads, however late the LF.
      {{"a\r", "\nb\n"}, false, {"a", "b"}},
      {{"a\r", "", "\n", "b\n"}, false, {"a", "b"}},
      // Other pairs are two terminators around an empty line.
      {{"a\n\rb\n"}, false, {"a", "", "b"}},
      {{"a\n", "\nb\n"}, false, {"a", "", "b"}},
      {{"a\r\r\nb\n"}, false, {"a", "", "b"}},
      {{"\n"}, false, {""}},
      // The end of the stream ends the line held, possibly an empty one.
      {{"a\nb"}, true, {"a", "<end>b"}},
      {{"a\r"}, true, {"a", "<end>"}},
      {{}, true, {"<end>"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& piece : c.pieces) label += "[" + piece + "]";
    EXPECT_EQ(split(c.pieces, c.end_of_stream), c.lines) << label;
  }
}

TEST_F(FilterLineTest, LinesThatArriveTogetherAreReadOneByOne) {
  FilterLineBuffer buffer;
  send_text("{\"NC\":1,\"ND\":2,\"NE\":3}\n{\"NC\":4,\"ND\":5,\"NE\":6}\r\n{\"NC\":7,");
  EXPECT_EQ(read_filter_line(relay_end_, buffer).bytes, "{\"NC\":1,\"ND\":2,\"NE\":3}");
  EXPECT_EQ(read_filter_line(relay_end_, buffer).bytes, "{\"NC\":4,\"ND\":5,\"NE\":6}");
  send_text("\"ND\":8,\"NE\":9}\r");
  EXPECT_EQ(read_filter_line(relay_end_, buffer).bytes, "{\"NC\":7,\"ND\":8,\"NE\":9}");
  // The line feed of that carriage return comes with the next line.
  send_text("\n{\"NC\":1,\"ND\":1,\"NE\":1}\n");
  EXPECT_EQ(read_filter_line(relay_end_, buffer).bytes, "{\"NC\":1,\"ND\":1,\"NE\":1}");
}

TEST_F(FilterLineTest, ALineLongerThanTheReaderTakesSeveralFills) {
  std::string body(20000, ' ');
  body += "{\"NC\":1,\"ND\":2,\"NE\":3}";
  std::thread writer([&] { send_text(body + "\r\n"); });
  FilterLineBuffer buffer;
  FilterLine line = read_filter_line(relay_end_, buffer);
  writer.join();
  EXPECT_EQ(line.bytes, body);
}

TEST_F(FilterLineTest, EndOfStreamEndsTheLineAndThenGivesAnEmptyOne) {
  send_text("{\"NC\":7");
  shutdown(collector_end_.get(), SHUT_WR);
  FilterLineBuffer buffer;
  EXPECT_EQ(read_filter_line(relay_end_, buffer).bytes, "{\"NC\":7");
  EXPECT_EQ(read_filter_line(relay_end_, buffer).bytes, "");
}

TEST_F(FilterLineTest, ALineOfExactlyTheBoundIsKeptAndOneByteMoreIsNot) {
  const std::string filter = "{\"NC\":1,\"ND\":2,\"NE\":3}";
  struct Case {
    std::size_t length;
    bool too_long;
  };
  const Case cases[] = {{tally::kMaxFilterLine, false}, {tally::kMaxFilterLine + 1, true}};
  for (const auto& c : cases) {
    std::string line = std::string(c.length - filter.size(), ' ') + filter;
    std::thread writer([&] { send_text(line + "\n"); });
    FilterLineBuffer buffer;
    FilterLine read = read_filter_line(relay_end_, buffer);
    writer.join();
    EXPECT_EQ(read.too_long, c.too_long) << c.length;
    if (!c.too_long) {
      EXPECT_EQ(read.bytes, line);
    }
    // What the reader left of this line is not read as the next one.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    relay_end_.reset(pair[0]);
    collector_end_.reset(pair[1]);
    set_deadlines(relay_end_);
    set_deadlines(collector_end_);
  }
}

void ignore_signal(int) {}

TEST_F(FilterLineTest, AnInterruptedReadIsRepeated) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the blocked recv fails with EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  std::promise<FilterLine> read;
  std::future<FilterLine> line = read.get_future();
  std::thread reader([&] {
    FilterLineBuffer buffer;
    read.set_value(read_filter_line(relay_end_, buffer));
  });
  for (int i = 0; i < 20; ++i) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_NE(line.wait_for(0s), std::future_status::ready) << "the read ended at a signal";
  send_text("{\"NC\":1,\"ND\":2,\"NE\":3}\n");
  reader.join();
  EXPECT_EQ(line.get().bytes, "{\"NC\":1,\"ND\":2,\"NE\":3}");
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(FilterLineTest, AnEndlessLineStopsAtTheBound) {
  std::thread writer([&] {
    std::string chunk(4096, ' ');
    for (std::size_t sent = 0; sent <= tally::kMaxFilterLine + 8192; sent += chunk.size()) {
      if (send(collector_end_.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  FilterLineBuffer buffer;
  FilterLine line = read_filter_line(relay_end_, buffer);
  relay_end_.reset();  // unblocks the writer
  writer.join();
  EXPECT_TRUE(line.too_long);
  EXPECT_LE(line.bytes.size(), tally::kMaxFilterLine);
}

// A TCP listener on 127.0.0.1 standing in for the collector.
UniqueFd listen_on(std::uint16_t port) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 4) != 0) {
    return UniqueFd();
  }
  set_deadlines(listener);  // accept() gives up too
  return listener;
}

std::uint16_t port_of(const UniqueFd& listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A connect that a signal interrupts goes on in the background; when it then fails,
// that failure is the result, not a stream taken for connected.
TEST(ConnectCollectorTest, AnInterruptedConnectThatThenFailsIsAFailure) {
  // A listener whose accept queue is full (backlog 0, one connection waiting) drops
  // further SYNs, so the next connect waits for a retransmission, a second or more.
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 0), 0);
  const std::uint16_t port = port_of(listener);
  auto waiting = tally::connect_collector(port);
  ASSERT_TRUE(waiting.has_value());

  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the blocked connect fails with EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  std::atomic<bool> done{false};
  int error = 0;
  std::thread connecting([&] {
    auto connected = tally::connect_collector(port);
    error = connected ? 0 : connected.error();
    done = true;
  });
  // Signals before the connect has started change nothing; the ones after interrupt it.
  for (int i = 0; i < 40 && !done; ++i) {
    pthread_kill(connecting.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  // With the listener gone, the retransmitted SYN is refused.
  listener.reset();
  connecting.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
}

class RelayCycleTest : public ::testing::Test {
 protected:
  void SetUp() override { tally::log::install(true); }
  void TearDown() override { tally::log::uninstall(); }
  mfx::test::TempDir dir_;
  tally::test::LogCapture capture_{dir_.path()};
};

// After a connection that worked has ended, a failed attempt waits the first step of
// the delays again (2 s), whatever the delay had grown to before.
TEST_F(RelayCycleTest, TheRetryDelayStartsAgainAfterAConnectionEnded) {
  UniqueFd listener = listen_on(0);
  ASSERT_TRUE(listener.valid());
  const std::uint16_t port = port_of(listener);
  auto broker = tally::MessageBroker::new_shared();
  // Not a structured binding: lambdas below capture the receiver.
  auto channel = tally::make_channel<tally::BrokerMessage>();
  auto& receiver = channel.second;
  ASSERT_TRUE(broker->lock()->add_actor("queue", std::move(channel.first)).has_value());

  std::promise<void> ended;
  std::future<void> relay_done = ended.get_future();
  // Started as if its delay had already grown to 8 s.
  std::thread relay([&, broker] {
    tally::run_socket_relay(8, tally::make_current_filter(), broker, port);
    ended.set_value();
  });

  UniqueFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection.valid()) << "the relay did not connect";
  std::optional<tally::BrokerMessage> ready;
  ASSERT_TRUE(mfx::test::eventually([&] { return (ready = receiver.try_recv()).has_value(); }, 10s))
      << "no RelayReady";
  EXPECT_TRUE(std::holds_alternative<tally::message::RelayReady>(*ready));
  listener.reset();    // the collector goes away:
  connection.reset();  // its connection ends and the next attempt fails
  const std::string failed =
      "Failed to connect to the socket on port " + std::to_string(port) + ", retrying in ";
  auto failures = [&] {
    std::vector<std::string> found;
    for (const auto& text : capture_.texts()) {
      if (text.rfind(failed, 0) == 0) found.push_back(text);
    }
    return found;
  };
  ASSERT_TRUE(mfx::test::eventually([&] { return !failures().empty(); }, 10s))
      << "no failed connection attempt";
  EXPECT_EQ(failures().front(), failed + "2s");

  // The relay ends when it connects again and finds no queue manager.
  ready.reset();
  { auto gone = std::move(receiver); }
  listener = listen_on(port);
  ASSERT_TRUE(listener.valid());
  UniqueFd again(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (relay_done.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the relay thread did not end within its deadline\n");
    std::_Exit(1);
  }
  relay.join();
}

}  // namespace
