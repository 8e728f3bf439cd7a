// The queue manager against a fake collector socket: overflow rule, drain order,
// relaying, and items kept when a write to the collector cannot happen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "log_capture.h"
#include "process.h"
#include "runtime/broker.h"
#include "runtime/log.h"
#include "runtime/queue_manager.h"

namespace {

using tally::BrokerMessage;
using tally::QueueManager;
using tally::UniqueFd;
namespace message = tally::message;

tally::ClientPayload payload(int n) {
  tally::ClientPayload p;
  p.Name = "metric-" + std::to_string(n);
  p.DT = "2024-03-05T07:08:09Z";
  p.LI1 = static_cast<std::uint32_t>(n);
  return p;
}

BrokerMessage payload_message(int n) {
  return BrokerMessage(message::NewClientMessage{payload(n)});
}

tally::FilterAck ack(const char* kind) { return tally::FilterAck{kind, true, std::nullopt}; }

std::string line_of(const tally::ClientPayload& p) { return tally::write_json(p) + "\n "; }
std::string line_of(const tally::FilterAck& a) { return tally::write_json(a) + "\n "; }

// The collector's end of a connection, and the queue manager's relay handle for it.
struct FakeCollector {
  UniqueFd collector_end;
  tally::SocketRelay relay;

  static FakeCollector open(const tally::SharedBroker& broker) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    return FakeCollector{
        UniqueFd(pair[1]),
        tally::SocketRelay(UniqueFd(pair[0]), tally::make_current_filter(), broker)};
  }
  BrokerMessage ready() { return BrokerMessage(message::RelayReady{std::move(relay)}); }

  // Everything written so far, without waiting for more.
  std::string received() const {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      ssize_t got = recv(collector_end.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) return bytes;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
  }
};

class QueueManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { tally::log::install(true); }
  void TearDown() override { tally::log::uninstall(); }
  mfx::test::TempDir dir_;
  tally::test::LogCapture capture_{dir_.path()};
  tally::SharedBroker broker_ = tally::make_shared_guarded<tally::MessageBroker>();
};

TEST_F(QueueManagerTest, OverflowDropsTheOldestAndLogsTheSizeBeforeAppending) {
  struct Case {
    std::uint32_t capacity;
    int items;
    std::vector<std::string> lines;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {3,
       4,
       {"Adding element to queue, size is now 0", "Adding element to queue, size is now 1",
        "Adding element to queue, size is now 2", "Queue overflow, removing element",
        "Adding element to queue, size is now 2"},
       {2, 3, 4}},
      {1,
       3,
       {"Adding element to queue, size is now 0", "Queue overflow, removing element",
        "Adding element to queue, size is now 0", "Queue overflow, removing element",
        "Adding element to queue, size is now 0"},
       {3}},
      // A capacity of 0 is taken as 1, so the queue stays bounded.
      {0,
       2,
       {"Adding element to queue, size is now 0", "Queue overflow, removing element",
        "Adding element to queue, size is now 0"},
       {2}},
  };
  for (const auto& c : cases) {
    capture_.clear();
    QueueManager manager(c.capacity);
    for (int i = 1; i <= c.items; ++i) ASSERT_TRUE(manager.handle(payload_message(i)));
    EXPECT_EQ(capture_.texts(), c.lines) << "capacity " << c.capacity;
    for (const auto& line : capture_.lines()) EXPECT_EQ(line.priority, 'I');

    auto collector = FakeCollector::open(broker_);
    ASSERT_TRUE(manager.handle(collector.ready()));
    std::string expected;
    for (int n : c.kept) expected += line_of(payload(n));
    EXPECT_EQ(collector.received(), expected) << "capacity " << c.capacity;
  }
}

TEST_F(QueueManagerTest, DrainsOldestFirstThenRelaysAtOnce) {
  QueueManager manager(10);
  ASSERT_TRUE(manager.handle(payload_message(1)));
  ASSERT_TRUE(manager.handle(BrokerMessage(message::FilterAck{ack("band")})));
  ASSERT_TRUE(manager.handle(payload_message(2)));
  capture_.clear();

  auto collector = FakeCollector::open(broker_);
  ASSERT_TRUE(manager.handle(collector.ready()));
  EXPECT_EQ(capture_.texts(),
            std::vector<std::string>{"Queue relay socket is ready, about to drain 3 items"});
  EXPECT_EQ(collector.received(), line_of(payload(1)) + line_of(ack("band")) + line_of(payload(2)));
  EXPECT_EQ(manager.queued(), 0u);
  EXPECT_TRUE(manager.relaying());

  capture_.clear();
  ASSERT_TRUE(manager.handle(payload_message(3)));
  ASSERT_TRUE(manager.handle(BrokerMessage(message::FilterAck{ack("x")})));
  EXPECT_EQ(capture_.texts(),
            (std::vector<std::string>{"Queue relay socket is ready, sending payload",
                                      "Queue relay socket is ready, sending filter ack"}));
  EXPECT_EQ(collector.received(), line_of(payload(3)) + line_of(ack("x")));
}

TEST_F(QueueManagerTest, ReadyWithAnEmptyQueueWritesNothingAndNewFilterChangesNothing) {
  QueueManager manager(5);
  ASSERT_TRUE(manager.handle(BrokerMessage(message::NewFilter{tally::FilterFrame{1, 2, 3}})));
  EXPECT_TRUE(capture_.lines().empty());
  EXPECT_FALSE(manager.relaying());

  auto collector = FakeCollector::open(broker_);
  ASSERT_TRUE(manager.handle(collector.ready()));
  EXPECT_EQ(capture_.texts(),
            std::vector<std::string>{"Queue relay socket is ready, about to drain 0 items"});
  capture_.clear();
  ASSERT_TRUE(manager.handle(BrokerMessage(message::NewFilter{tally::FilterFrame{4, 5, 6}})));
  EXPECT_TRUE(capture_.lines().empty());
  EXPECT_TRUE(manager.relaying());
  EXPECT_EQ(collector.received(), "");
}

TEST_F(QueueManagerTest, RelayStoppedQueuesAgain) {
  QueueManager manager(5);
  auto collector = FakeCollector::open(broker_);
  ASSERT_TRUE(manager.handle(collector.ready()));
  ASSERT_TRUE(manager.handle(BrokerMessage(message::RelayStopped{})));
  EXPECT_FALSE(manager.relaying());
  capture_.clear();
  ASSERT_TRUE(manager.handle(payload_message(1)));
  EXPECT_EQ(capture_.texts(), std::vector<std::string>{"Adding element to queue, size is now 0"});
  EXPECT_EQ(collector.received(), "");
  // Our duplicate is closed: the collector sees the end of the stream.
  char byte;
  EXPECT_EQ(recv(collector.collector_end.get(), &byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(QueueManagerTest, ItemsMeetingAClosedCollectorStayQueuedForTheNextConnection) {
  struct Case {
    const char* name;
    int how;  // shutdown() direction of the collector, or -1 for close()
  };
  const Case cases[] = {{"write side shut", SHUT_WR}, {"closed", -1}};
  for (const auto& c : cases) {
    QueueManager manager(10);
    auto first = FakeCollector::open(broker_);
    ASSERT_TRUE(manager.handle(first.ready()));
    ASSERT_TRUE(manager.handle(payload_message(1)));
    EXPECT_EQ(first.received(), line_of(payload(1))) << c.name;

    if (c.how < 0) {
      first.collector_end.reset();
    } else {
      ASSERT_EQ(shutdown(first.collector_end.get(), c.how), 0);
    }
    ASSERT_TRUE(manager.handle(payload_message(2)));  // would go to a closed collector
    EXPECT_FALSE(manager.relaying()) << c.name;
    EXPECT_EQ(manager.queued(), 1u) << c.name;
    capture_.clear();
    ASSERT_TRUE(manager.handle(payload_message(3)));
    EXPECT_EQ(capture_.texts(), std::vector<std::string>{"Adding element to queue, size is now 1"});
    ASSERT_TRUE(manager.handle(BrokerMessage(message::RelayStopped{})));

    auto second = FakeCollector::open(broker_);
    ASSERT_TRUE(manager.handle(second.ready()));
    EXPECT_EQ(second.received(), line_of(payload(2)) + line_of(payload(3))) << c.name;
    if (c.how >= 0) {
      EXPECT_EQ(first.received(), "") << c.name;  // nothing after the shutdown
    }
  }
}

TEST_F(QueueManagerTest, ADrainIntoAClosedCollectorKeepsEveryItem) {
  QueueManager manager(10);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(manager.handle(payload_message(i)));
  auto dead = FakeCollector::open(broker_);
  dead.collector_end.reset();
  ASSERT_TRUE(manager.handle(dead.ready()));
  EXPECT_FALSE(manager.relaying());
  EXPECT_EQ(manager.queued(), 3u);

  auto live = FakeCollector::open(broker_);
  ASSERT_TRUE(manager.handle(live.ready()));
  EXPECT_EQ(live.received(), line_of(payload(1)) + line_of(payload(2)) + line_of(payload(3)));
}

TEST_F(QueueManagerTest, MessagesTakenTogetherKeepTheirOrderAroundRelayChanges) {
  QueueManager manager(10);
  auto first = FakeCollector::open(broker_);
  ASSERT_TRUE(manager.handle(first.ready()));
  std::vector<BrokerMessage> messages;
  messages.push_back(payload_message(1));
  messages.push_back(BrokerMessage(message::FilterAck{ack("a")}));
  messages.push_back(BrokerMessage(message::RelayStopped{}));
  messages.push_back(payload_message(2));
  ASSERT_TRUE(manager.handle_all(messages));
  EXPECT_EQ(first.received(), line_of(payload(1)) + line_of(ack("a")));
  EXPECT_EQ(manager.queued(), 1u);

  auto second = FakeCollector::open(broker_);
  messages.clear();
  messages.push_back(second.ready());
  messages.push_back(payload_message(3));
  messages.push_back(BrokerMessage(message::Shutdown{}));
  messages.push_back(payload_message(4));  // after Shutdown: dropped
  EXPECT_FALSE(manager.handle_all(messages));
  EXPECT_EQ(second.received(), line_of(payload(2)) + line_of(payload(3)));
}

TEST_F(QueueManagerTest, AGatheredWriteToAClosedCollectorKeepsEveryRecordInOrder) {
  QueueManager manager(2);
  auto dead = FakeCollector::open(broker_);
  ASSERT_TRUE(manager.handle(dead.ready()));
  ASSERT_EQ(shutdown(dead.collector_end.get(), SHUT_WR), 0);
  std::vector<BrokerMessage> messages;
  messages.push_back(payload_message(1));
  messages.push_back(BrokerMessage(message::FilterAck{ack("a")}));
  messages.push_back(payload_message(2));
  ASSERT_TRUE(manager.handle_all(messages));
  EXPECT_FALSE(manager.relaying());
  EXPECT_EQ(manager.queued(), 3u);  // kept whole, although above the capacity of 2

  // The next item brings the queue back within its capacity, oldest first.
  capture_.clear();
  ASSERT_TRUE(manager.handle(payload_message(3)));
  EXPECT_EQ(capture_.texts(), (std::vector<std::string>{"Queue overflow, removing element",
                                                        "Queue overflow, removing element",
                                                        "Adding element to queue, size is now 1"}));
  auto live = FakeCollector::open(broker_);
  ASSERT_TRUE(manager.handle(live.ready()));
  EXPECT_EQ(live.received(), line_of(payload(2)) + line_of(payload(3)));
}

TEST_F(QueueManagerTest, ShutdownEndsTheThreadAndLaterSendsFail) {
  auto [sender, receiver] = tally::make_channel<BrokerMessage>();
  ASSERT_TRUE(broker_->lock()->add_actor("queue", std::move(sender)).has_value());
  std::thread manager(
      [r = std::move(receiver)]() mutable { tally::run_queue_manager(std::move(r), 3); });
  ASSERT_TRUE(broker_->lock()->send_message("queue", payload_message(1)).has_value());
  broker_->lock()->broadcast(BrokerMessage(message::Shutdown{}));
  manager.join();
  EXPECT_EQ(tally::test::count(capture_.lines(), "Shutting down queue manager thread"), 1);
  auto late = broker_->lock()->send_message("queue", payload_message(2));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), tally::BrokerError::SendingError);
}

}  // namespace
