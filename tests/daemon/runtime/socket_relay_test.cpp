// Pieces of the collector relay: the retry delays and the reading of filter lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "runtime/socket_relay.h"

namespace {

using tally::FilterLine;
using tally::read_filter_line;
using tally::UniqueFd;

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

TEST_F(FilterLineTest, EitherTerminatorEndsALineAndTheReaderDropsWhatFollows) {
  struct Case {
    std::string sent;
    std::string line;
  };
  const Case cases[] = {
      {"{\"NC\":1,\"ND\":2,\"NE\":3}\n", "{\"NC\":1,\"ND\":2,\"NE\":3}"},
      {"{\"NC\":1,\"ND\":2,\"NE\":3}\r", "{\"NC\":1,\"ND\":2,\"NE\":3}"},
      {"\n", ""},
      // Two lines in one read: the second is discarded with the reader.
      {"{\"NC\":1,\"ND\":2,\"NE\":3}\n{\"NC\":4,\"ND\":5,\"NE\":6}\n",
       "{\"NC\":1,\"ND\":2,\"NE\":3}"},
  };
  for (const auto& c : cases) {
    send_text(c.sent);
    FilterLine line = read_filter_line(relay_end_);
    EXPECT_EQ(line.bytes, c.line);
    EXPECT_FALSE(line.too_long);
  }
}

TEST_F(FilterLineTest, ALineLongerThanTheReaderTakesSeveralFills) {
  std::string body(20000, ' ');
  body += "{\"NC\":1,\"ND\":2,\"NE\":3}";
  std::thread writer([&] { send_text(body + "\r\n"); });
  FilterLine line = read_filter_line(relay_end_);
  writer.join();
  EXPECT_EQ(line.bytes, body);
}

TEST_F(FilterLineTest, EndOfStreamEndsTheLineAndThenGivesAnEmptyOne) {
  send_text("{\"NC\":7");
  shutdown(collector_end_.get(), SHUT_WR);
  EXPECT_EQ(read_filter_line(relay_end_).bytes, "{\"NC\":7");
  EXPECT_EQ(read_filter_line(relay_end_).bytes, "");
}

TEST_F(FilterLineTest, AnEndlessLineStopsAtTheBound) {
  std::thread writer([&] {
    std::string chunk(4096, ' ');
    for (std::size_t sent = 0; sent <= tally::kMaxFilterLine + 8192; sent += chunk.size()) {
      if (send(collector_end_.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  FilterLine line = read_filter_line(relay_end_);
  relay_end_.reset();  // unblocks the writer
  writer.join();
  EXPECT_TRUE(line.too_long);
  EXPECT_LE(line.bytes.size(), tally::kMaxFilterLine);
}

}  // namespace
