// The daemon's collector link end to end, against a real TCP collector: connection
// retries, filters, invalid lines, and a collector that closes and comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {

using namespace std::chrono_literals;
using mfx::test::Child;
using tally::test::DaemonRun;
using tally::test::LoopbackCollector;

// kFilterLine, once applied, is logged as kFilterText: the keys NC, ND and NE become the fields
// nc, nd and ne, whatever order the keys come in.
constexpr const char* kFilterLine = R"({"NC":1,"ND":2,"NE":3})";
constexpr const char* kFilterText = "FilterFrame { nc: 1, nd: 2, ne: 3 }";

// Each test gets its own collector, listening on a loopback port before the daemon starts. daemon_
// stays empty until start() runs, so TearDown stops only a daemon that was started.
class RelayTest : public ::testing::Test {
 protected:
  // Returns once the collector has seen the first connection and the daemon has logged "Connection
  // established", so anything a test sends goes over a live link.
  void start() {
    run_ = std::make_unique<DaemonRun>(DaemonRun::Settings{.relay_port = collector_.port()});
    daemon_.emplace(run_->start());
    ASSERT_TRUE(collector_.wait_for_connections(1));
    ASSERT_TRUE(run_->wait_for_line("Connection established"));
  }
  void TearDown() override {
    if (daemon_) tally::test::stop_daemon(*daemon_);
  }
  LoopbackCollector collector_;
  std::unique_ptr<DaemonRun> run_;
  std::optional<Child> daemon_;
};

TEST_F(RelayTest, FiltersEndedByLineFeedOrCarriageReturnAreAppliedAndBroadcast) {
  start();
  struct Case {
    std::string sent;
    std::string read;
    std::string rendering;
  };
  // The first case ends with LF, the second with CR alone. The second also has spaces around the
  // JSON, which the Reading line keeps between its bars and the filter still accepts.
  const Case cases[] = {
      {std::string(R"({"NE":3,"NC":1,"ND":2})") + "\n", R"({"NE":3,"NC":1,"ND":2})", kFilterText},
      {std::string(R"( {"NC":7,"ND":8,"NE":9} )") + "\r", R"( {"NC":7,"ND":8,"NE":9} )",
       "FilterFrame { nc: 7, nd: 8, ne: 9 }"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(collector_.send(c.sent));
    ASSERT_TRUE(run_->wait_for_line("Received filter from KX App: " + c.rendering)) << c.read;
    auto texts = run_->log_texts();
    auto read =
        std::find(texts.begin(), texts.end(), "Reading filter from KX App: |" + c.read + "|");
    auto received =
        std::find(texts.begin(), texts.end(), "Received filter from KX App: " + c.rendering);
    // The Reading line must come before the Received line. If the Reading line is missing, find
    // gives end(), which is not less than the Received line already waited for, so the check fails
    // too.
    EXPECT_LT(read, received);
    ASSERT_TRUE(run_->wait_for_line("Broadcasting NewFilter(" + c.rendering + ")"));
  }
  // Valid filters never drop the link: one connection and no "Invalid filter" line.
  EXPECT_EQ(collector_.connections(), 1);
  EXPECT_EQ(tally::test::count_prefix(run_->log(), "Invalid filter: "), 0);
}

TEST_F(RelayTest, InvalidLinesMakeTheRelayReconnectAtOnce) {
  start();
  const std::string cases[] = {
      R"({"NC":1,"ND":2})",           // missing key
      R"({"NC":-1,"ND":2,"NE":3})",   // negative
      R"({"NC":1,"ND":2,"NE":3} x)",  // text after the value
      R"({"nc":1,"nd":2,"ne":3})",    // keys are case-sensitive
      "",                             // empty line
      "\xff\xfe",                     // not UTF-8: shown with replacement characters
  };
  // Each invalid line costs exactly one reconnect. After the k-th case the collector has seen k+1
  // connections and k "Invalid filter" lines are logged; after the third case, that is 4 and 3.
  int expected_connections = 1;
  for (const auto& line : cases) {
    ASSERT_TRUE(collector_.send(line + "\n")) << line;
    ++expected_connections;
    ASSERT_TRUE(collector_.wait_for_connections(expected_connections)) << line;
    ASSERT_TRUE(run_->wait_for_prefix("Invalid filter: ", expected_connections - 1)) << line;
    ASSERT_TRUE(run_->wait_for_line("Connection established", expected_connections)) << line;
  }
  auto lines = run_->log();
  for (const auto& line : lines) {
    // rfind at position 0 tests only for the prefix. Every rejection is logged at priority 'E' and
    // carries a reason after the prefix.
    if (line.text.rfind("Invalid filter: ", 0) == 0) {
      EXPECT_EQ(line.priority, 'E');
      EXPECT_GT(line.text.size(), std::string("Invalid filter: ").size());
    }
  }
  // The non-UTF-8 case is logged once, in its rendered form.
  EXPECT_EQ(tally::test::count(lines, "Reading filter from KX App: |\xef\xbf\xbd\xef\xbf\xbd|"), 1);
  // Six cases plus the first connection give seven.
  EXPECT_EQ(tally::test::count(lines, "Connection established"), expected_connections);
  // Reconnecting after an invalid line does not wait.
  EXPECT_EQ(tally::test::count_prefix(lines, "Failed to connect to the socket on port "), 0);
}

// The "Reading filter from KX App: |...|" lines of the run so far.
std::vector<std::string> lines_read(const DaemonRun& run) {
  // Kept in log order, so callers compare the exact sequence of reads.
  std::vector<std::string> read;
  for (const auto& text : run.log_texts()) {
    if (text.rfind("Reading filter from KX App: ", 0) == 0) read.push_back(text);
  }
  return read;
}

// A collector that writes filters close together: every one is applied, in order, on
// the one connection, whatever the terminators and however the bytes are cut.
TEST_F(RelayTest, FiltersWrittenTogetherAreEachAppliedOnTheSameConnection) {
  start();
  // One write carries four filters, ended by LF, CR LF, CR and LF, plus the first half of a fifth.
  // The daemon must apply the four and hold the partial fifth until the rest arrives.
  ASSERT_TRUE(collector_.send(R"({"NC":1,"ND":1,"NE":1})"
                              "\n"
                              R"({"NC":2,"ND":2,"NE":2})"
                              "\r\n"
                              R"({"NC":3,"ND":3,"NE":3})"
                              "\r"
                              R"({"NC":4,"ND":4,"NE":4})"
                              "\n"
                              R"({"NC":5,)"));
  ASSERT_TRUE(
      run_->wait_for_line("Received filter from KX App: FilterFrame { nc: 4, nd: 4, ne: 4 }"));
  // Sent only after the fourth filter is applied, so the fifth filter straddles two reads.
  ASSERT_TRUE(collector_.send(R"("ND":5,"NE":5})"
                              "\n"));
  ASSERT_TRUE(
      run_->wait_for_line("Received filter from KX App: FilterFrame { nc: 5, nd: 5, ne: 5 }"));
  // Exactly five reads: CR LF gave no empty line between the second and third filters.
  EXPECT_EQ(lines_read(*run_), (std::vector<std::string>{
                                   R"(Reading filter from KX App: |{"NC":1,"ND":1,"NE":1}|)",
                                   R"(Reading filter from KX App: |{"NC":2,"ND":2,"NE":2}|)",
                                   R"(Reading filter from KX App: |{"NC":3,"ND":3,"NE":3}|)",
                                   R"(Reading filter from KX App: |{"NC":4,"ND":4,"NE":4}|)",
                                   R"(Reading filter from KX App: |{"NC":5,"ND":5,"NE":5}|)",
                               }));
  EXPECT_EQ(collector_.connections(), 1);
  EXPECT_EQ(tally::test::count_prefix(run_->log(), "Invalid filter: "), 0);
}

TEST_F(RelayTest, ACarriageReturnAndItsLineFeedInTwoReadsAreOneTerminator) {
  start();
  ASSERT_TRUE(collector_.send(R"({"NC":5,"ND":6,"NE":7})"
                              "\r"));
  // Applied, so the carriage return has been read before the line feed is sent.
  ASSERT_TRUE(
      run_->wait_for_line("Received filter from KX App: FilterFrame { nc: 5, nd: 6, ne: 7 }"));
  // The leading LF pairs with the CR already read. Taken as a terminator of its own, it would
  // produce an empty line, an "Invalid filter" line and a reconnect, which the last two checks
  // rule out.
  ASSERT_TRUE(collector_.send("\n" + std::string(kFilterLine) + "\n"));
  ASSERT_TRUE(run_->wait_for_line(std::string("Received filter from KX App: ") + kFilterText));
  EXPECT_EQ(lines_read(*run_), (std::vector<std::string>{
                                   R"(Reading filter from KX App: |{"NC":5,"ND":6,"NE":7}|)",
                                   std::string("Reading filter from KX App: |") + kFilterLine + "|",
                               }));
  EXPECT_EQ(collector_.connections(), 1);
  EXPECT_EQ(tally::test::count_prefix(run_->log(), "Invalid filter: "), 0);
}

TEST_F(RelayTest, ACollectorThatClosesIsReconnectedWhenItAcceptsAgain) {
  start();
  // The daemon then reads end of stream as an empty line (nothing between the bars), rejects it as
  // invalid and reconnects, as it does for any invalid line.
  collector_.close_current();
  ASSERT_TRUE(run_->wait_for_line("Reading filter from KX App: ||"));
  ASSERT_TRUE(run_->wait_for_prefix("Invalid filter: "));
  ASSERT_TRUE(collector_.wait_for_connections(2));
  ASSERT_TRUE(run_->wait_for_line("Connection established", 2));
  // The new connection works: a filter still gets through.
  ASSERT_TRUE(collector_.send(std::string(kFilterLine) + "\n"));
  EXPECT_TRUE(run_->wait_for_line(std::string("Received filter from KX App: ") + kFilterText));
}

// There is no fixture here because no collector may listen when the daemon starts, so its first
// attempts fail.
TEST(RelayRetryTest, AnAbsentCollectorIsRetriedAfterTwoThenFourSeconds) {
  std::uint16_t port = tally::test::unused_port();
  DaemonRun run(DaemonRun::Settings{.relay_port = port});
  Child daemon = run.start();
  std::string failed =
      "Failed to connect to the socket on port " + std::to_string(port) + ", retrying in ";
  ASSERT_TRUE(run.wait_for_line(failed + "2s"));
  ASSERT_TRUE(run.wait_for_line(failed + "4s"));
  // The collector opens only after the 4s failure is logged, so the third attempt is the one that
  // connects.
  LoopbackCollector collector(port);
  ASSERT_TRUE(collector.wait_for_connections(1));
  ASSERT_TRUE(run.wait_for_line("Connection established"));
  auto texts = run.log_texts();
  std::vector<std::string> relay_lines;
  for (const auto& text : texts) {
    // "connect" catches the Trying and Failed lines. "Connection established" begins with a
    // capital C, which find misses, so it is matched exactly.
    if (text.find("connect") != std::string::npos || text == "Connection established") {
      relay_lines.push_back(text);
    }
  }
  std::string trying = "Trying to connect to the socket on port " + std::to_string(port);
  // Exactly three attempts: two failures, then a connection, with no further attempt after it.
  EXPECT_EQ(relay_lines, (std::vector<std::string>{trying, failed + "2s", trying, failed + "4s",
                                                   trying, "Connection established"}));
  // Stopped here because this test has no TearDown to do it.
  tally::test::stop_daemon(daemon);
}

}  // namespace
