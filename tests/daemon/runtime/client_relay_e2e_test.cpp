// Records and filters through the whole daemon, with real clients on its socket and
// a real TCP collector: queueing with overflow, drain order, filters reaching every
// client, and a collector that closes and comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "daemon_fixture.h"
#include "test_client.h"

namespace {

using namespace std::chrono_literals;
using mfx::test::Child;
using tally::ClientMessage;
using tally::ClientMessages;
using tally::test::DaemonRun;
using tally::test::LoopbackCollector;
using tally::test::numbered_payload;
using tally::test::TestClient;

// Builds `count` messages numbered `first` to `first + count - 1`; the timestamp is a fixed base
// plus the number, and `numbered_payload` embeds client and number so `tag_of` can recover them
// later. For example, batch("q", 1, 2) yields messages 1 and 2.
ClientMessages batch(const std::string& client, std::uint32_t first, std::uint32_t count) {
  ClientMessages messages;
  for (std::uint32_t n = first; n < first + count; ++n) {
    messages.push_back(ClientMessage{1700000000000ull + n, n, numbered_payload(client, n)});
  }
  return messages;
}

// The payload numbers of `client` among the collector's records, in arrival order.
std::vector<std::uint32_t> numbers_of(const std::vector<std::string>& records,
                                      const std::string& client) {
  // Records that `tag_of` cannot parse, such as serialized filter acknowledgements, are skipped,
  // as are records of other clients.
  std::vector<std::uint32_t> numbers;
  for (const auto& record : records) {
    auto tag = tally::test::tag_of(record);
    if (tag && tag->client == client) numbers.push_back(tag->number);
  }
  return numbers;
}

// No collector listens on the relay port at first, so every item stays in the daemon's queue of
// three.
TEST(ClientRelayTest, QueuedItemsOverflowOldestFirstAndDrainInOrder) {
  std::uint16_t port = tally::test::unused_port();
  // The port comes from `unused_port`, so nothing accepts on it until the `LoopbackCollector` is
  // built further down.
  DaemonRun run(DaemonRun::Settings{.buffer_size = 3, .relay_port = port});
  Child daemon = run.start();
  auto client = TestClient::connect(run.socket_path());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->identify("queue-test"));

  // p1, p2, a filter acknowledgement, p3: the fourth item pushes p1 out.
  ASSERT_TRUE(client->send_messages(batch("q", 1, 2)));
  // Reading both acknowledgements before sending the filter acknowledgement keeps it behind p1 and
  // p2 in the queue.
  ASSERT_TRUE(client->read_acks(2).has_value());
  tally::FilterAck ack{"band", true, std::string("applied")};
  ASSERT_TRUE(client->send_filter_ack(ack));
  ASSERT_TRUE(client->send_messages(batch("q", 3, 1)));
  ASSERT_TRUE(client->read_acks(1).has_value());
  ASSERT_TRUE(run.wait_for_line("Queue overflow, removing element"));
  auto texts = run.log_texts();
  std::vector<std::string> queue_lines;
  for (const auto& text : texts) {
    // rfind with position 0 is a prefix test.
    if (text.rfind("Adding element", 0) == 0 || text.rfind("Queue overflow", 0) == 0) {
      queue_lines.push_back(text);
    }
  }
  // The logged size is the size before the push. p1 logs 0, p2 logs 1 and the acknowledgement logs
  // 2. p3 finds 3, which equals `buffer_size`, so p1 is removed and the add logs 2 again.
  EXPECT_EQ(queue_lines,
            (std::vector<std::string>{
                "Adding element to queue, size is now 0", "Adding element to queue, size is now 1",
                "Adding element to queue, size is now 2", "Queue overflow, removing element",
                "Adding element to queue, size is now 2"}));

  // The collector appears; the relay finds it at its next attempt.
  LoopbackCollector collector(port);
  // Waits up to 30 s for the relay's next connection attempt. The three items drained are p2, the
  // acknowledgement and p3.
  ASSERT_TRUE(run.wait_for_line("Queue relay socket is ready, about to drain 3 items", 1, 30s));
  // Sent after the drain began, so p4 must come after the three queued items.
  ASSERT_TRUE(client->send_messages(batch("q", 4, 1)));
  ASSERT_TRUE(client->read_acks(1).has_value());
  ASSERT_TRUE(collector.wait_for_records(4));
  auto records = collector.records();
  ASSERT_EQ(records.size(), 4u);
  // p1 is gone. The acknowledgement arrives in the form `write_json` produces, between p2 and p3.
  EXPECT_EQ(tally::test::tag_of(records[0])->number, 2u);
  EXPECT_EQ(records[1], tally::write_json(ack));
  EXPECT_EQ(tally::test::tag_of(records[2])->number, 3u);
  EXPECT_EQ(tally::test::tag_of(records[3])->number, 4u);
  // Each record is followed by a line feed and a space.
  std::string bytes = collector.bytes_of(0);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\n ");
  // The second record must start right after the first record plus its two separator bytes, which
  // pins down the exact framing.
  EXPECT_EQ(bytes.find(records[1] + "\n " + records[2] + "\n "), records[0].size() + 2);
  tally::test::stop_daemon(daemon);
}

TEST(ClientRelayTest, FiltersReachEveryClientAndLaterClientsStartWithThem) {
  LoopbackCollector collector;
  DaemonRun run(DaemonRun::Settings{.relay_port = collector.port()});
  Child daemon = run.start();
  // The daemon connects to the collector before any client joins, so the filter sent later has a
  // live connection to travel on.
  ASSERT_TRUE(collector.wait_for_connections(1));

  std::vector<TestClient> clients;
  for (const char* source : {"modem", "wifi"}) {
    auto client = TestClient::connect(run.socket_path());
    ASSERT_TRUE(client.has_value());
    tally::FilterFrame initial;
    ASSERT_TRUE(client->identify(source, &initial));
    // Before any filter arrives, a client is identified with the same value in all three fields.
    EXPECT_EQ(initial, (tally::FilterFrame{2147483647, 2147483647, 2147483647}));
    // A connection serves records only after its filter thread is registered.
    ASSERT_TRUE(client->send_messages(batch(source, 1, 1)));
    ASSERT_TRUE(client->read_acks(1).has_value());
    clients.push_back(std::move(*client));
  }

  // The frame ends in a carriage return. The values 5, 6 and 7 land in the frame's three fields in
  // that order.
  ASSERT_TRUE(collector.send("{\"NC\":5,\"ND\":6,\"NE\":7}\r"));
  for (auto& client : clients) {
    auto filter = client.read_filter();
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(*filter, (tally::FilterFrame{5, 6, 7}));
  }
  // A client that identifies after the filter arrived gets it as its initial frame, with nothing
  // sent to it first.
  auto later = TestClient::connect(run.socket_path());
  ASSERT_TRUE(later.has_value());
  tally::FilterFrame initial;
  ASSERT_TRUE(later->identify("gps", &initial));
  EXPECT_EQ(initial, (tally::FilterFrame{5, 6, 7}));
  tally::test::stop_daemon(daemon);
}

TEST(ClientRelayTest, RecordsSurviveACollectorThatClosesAndComesBack) {
  LoopbackCollector collector;
  DaemonRun run(DaemonRun::Settings{.relay_port = collector.port()});
  Child daemon = run.start();
  ASSERT_TRUE(collector.wait_for_connections(1));
  auto client = TestClient::connect(run.socket_path());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->identify("comeback"));

  // Number of the next message to send; after three rounds of 10 it is 31.
  std::uint32_t next = 1;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(client->send_messages(batch("c", next, 5)));
    ASSERT_TRUE(client->read_acks(5).has_value());
    next += 5;
    // Accepting stops before the close, so the daemon's reconnect attempts cannot succeed until
    // accepting is turned back on.
    collector.set_accepting(false);
    // Returns only after the collector thread has closed the connection.
    collector.close_current();
    // Sent while the collector is away: queued or waiting in the new connection.
    ASSERT_TRUE(client->send_messages(batch("c", next, 5)));
    ASSERT_TRUE(client->read_acks(5).has_value());
    next += 5;
    collector.set_accepting(true);
    // One connection at the start plus one more for each finished round.
    ASSERT_TRUE(collector.wait_for_connections(round + 2));
  }
  // 30 messages were sent, numbered 1 to 30.
  ASSERT_TRUE(collector.wait_for_records(next - 1));
  std::vector<std::uint32_t> expected;
  for (std::uint32_t n = 1; n < next; ++n) expected.push_back(n);
  // `records()` joins connections in accept order, so each number must appear exactly once and in
  // order across all four connections.
  EXPECT_EQ(numbers_of(collector.records(), "c"), expected);
  tally::test::stop_daemon(daemon);
}

}  // namespace
