// The queue manager against a fake collector socket: overflow rule, drain order,
// relaying, items kept when a write to the collector cannot happen, and a collector
// that stops reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "process.h"
#include "runtime/broker.h"
#include "runtime/log.h"
#include "runtime/queue_manager.h"

namespace {

using namespace std::chrono_literals;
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
  return BrokerMessage(message::NewClientMessage::of(payload(n)));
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

  // Makes the queue manager's end hold only a few records, so that a collector that
  // does not read is noticed after a few writes.
  void shrink_send_buffer() {
    int bytes = 4096;
    ASSERT_EQ(setsockopt(relay.stream().get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
  }
};

// Splits what the collector received into lines; a line that is not whole (no 0x0A
// 0x20 after it) is returned as it is, at the end.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\n ", start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end + 2 - start));
    start = end + 2;
  }
  return lines;
}

// Gives up the whole test program when a wait meant to take milliseconds is still
// waiting after `deadline`, instead of hanging until the test runner's timeout.
[[noreturn]] void fail_after_deadline(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Ends the test program when the test that made it has not finished within
// `deadline`: a write that blocks, or a thread that does not end, fails in seconds.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds deadline)
      : name_(::testing::UnitTest::GetInstance()->current_test_info()->name()),
        thread_([this, deadline] {
          std::unique_lock lock(mutex_);
          if (!finished_.wait_for(lock, deadline, [&] { return done_; })) {
            fail_after_deadline(name_ + " did not finish within " +
                                std::to_string(deadline.count()) + " s");
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    thread_.join();
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

// The collector reads everything that arrives until `done` says it has enough.
// While it waits, `manager` (if given) writes whenever its collector can take bytes,
// as the queue manager's thread would.
template <typename Done>
std::string read_until(const FakeCollector& collector, Done done, QueueManager* manager = nullptr,
                       std::chrono::seconds deadline = 10s) {
  std::string bytes;
  auto give_up_at = std::chrono::steady_clock::now() + deadline;
  while (!done(bytes)) {
    if (std::chrono::steady_clock::now() > give_up_at) {
      ADD_FAILURE() << "collector got " << bytes.size() << " bytes before its deadline";
      return bytes;
    }
    bytes += collector.received();
    if (manager != nullptr && manager->awaiting_collector()) {
      pollfd writable{manager->collector().get(), POLLOUT, 0};
      if (poll(&writable, 1, 10) > 0) manager->write_waiting();
    } else {
      pollfd readable{collector.collector_end.get(), POLLIN, 0};
      poll(&readable, 1, 10);
    }
  }
  return bytes;
}

// The queue manager's thread, with a join that has a deadline.
class ManagerThread {
 public:
  ManagerThread(tally::ActorReceiver receiver, std::uint32_t capacity)
      : thread_([this, capacity, r = std::move(receiver)]() mutable {
          tally::run_queue_manager(std::move(r), capacity);
          ended_.set_value();
        }) {}
  ~ManagerThread() {
    if (thread_.joinable()) join();
  }
  pthread_t native_handle() { return thread_.native_handle(); }
  void join(std::chrono::seconds deadline = 10s) {
    if (done_.wait_for(deadline) != std::future_status::ready) {
      fail_after_deadline("the queue manager thread did not end within " +
                          std::to_string(deadline.count()) + " s");
    }
    thread_.join();
  }

 private:
  std::promise<void> ended_;
  std::future<void> done_ = ended_.get_future();
  std::thread thread_;
};

class QueueManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { tally::log::install(true); }
  void TearDown() override { tally::log::uninstall(); }
  Watchdog watchdog_{30s};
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
  ManagerThread manager(std::move(receiver), 3);
  ASSERT_TRUE(broker_->lock()->send_message("queue", payload_message(1)).has_value());
  broker_->lock()->broadcast(BrokerMessage(message::Shutdown{}));
  manager.join();
  EXPECT_EQ(tally::test::count(capture_.lines(), "Shutting down queue manager thread"), 1);
  auto late = broker_->lock()->send_message("queue", payload_message(2));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), tally::BrokerError::SendingError);
}

// The bookkeeping of a write that stops inside or right at the end of a record, and
// then fails: a record the connection took whole is gone; any other goes whole to the
// next connection.
TEST(ItemQueueTest, AWriteStoppingAtARecordBoundaryKeepsOnlyTheRecordsNotTakenWhole) {
  const std::string first = line_of(payload(1));
  const std::string second = line_of(payload(2));
  struct Case {
    std::size_t taken;
    std::string next_connection_gets;
  };
  const Case cases[] = {
      {0, first + second},                 // nothing taken
      {first.size() - 2, first + second},  // the first record but its line end
      {first.size() - 1, second},          // up to its line end: whole at the collector
      {first.size(), second},              // the first record exactly
      {first.size() + 1, second},          // and one byte of the second
      {first.size() + second.size(), ""},  // both
  };
  for (const auto& c : cases) {
    tally::ItemQueue queue;
    queue.push(tally::QueueItem{tally::write_json(payload(1)), false, false});
    queue.push(tally::QueueItem{tally::write_json(payload(2)), false, false});
    queue.consume(c.taken);
    EXPECT_EQ(queue.unwritten_bytes(), first.size() + second.size() - c.taken) << c.taken;
    queue.restart();  // the write failed; the connection is given up
    iovec spans[4];
    std::size_t count = queue.next_bytes(spans, 4, 1 << 20);
    std::string next;
    for (std::size_t i = 0; i < count; ++i) {
      next.append(static_cast<const char*>(spans[i].iov_base), spans[i].iov_len);
    }
    EXPECT_EQ(next, c.next_connection_gets) << "taken " << c.taken;
    EXPECT_EQ(queue.unwritten_bytes(), next.size()) << c.taken;
    EXPECT_EQ(queue.size(), lines_of(next).size()) << c.taken;
  }
}

TEST(ItemQueueTest, ThePartlyWrittenRecordIsNeitherDroppedNorCountedAsQueued) {
  tally::ItemQueue queue;
  for (int n = 1; n <= 3; ++n) {
    queue.push(tally::QueueItem{tally::write_json(payload(n)), false, false});
  }
  queue.consume(5);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.queued(), 2u);
  queue.drop_oldest_queued();  // payload 2 goes, payload 1 is being written
  EXPECT_EQ(queue.size(), 2u);
  iovec spans[8];
  std::size_t count = queue.next_bytes(spans, 8, 1 << 20);
  std::string next;
  for (std::size_t i = 0; i < count; ++i) {
    next.append(static_cast<const char*>(spans[i].iov_base), spans[i].iov_len);
  }
  EXPECT_EQ(next, line_of(payload(1)).substr(5) + line_of(payload(3)));
  EXPECT_EQ(queue.unwritten_bytes(), next.size());
}

tally::ClientPayload wide_payload(int n) {
  tally::ClientPayload p = payload(n);
  p.DI2 = std::string(1000, 'w');
  return p;
}

// The collector stops reading: the records that follow go into the queue under the
// overflow rule, and when it reads again it gets the record that was partly written
// completed, then the newest records, oldest first.
TEST_F(QueueManagerTest, AStalledCollectorGetsWholeRecordsAndThenTheNewestOnes) {
  constexpr std::uint32_t kCapacity = 5;
  constexpr int kRecords = 300;
  QueueManager manager(kCapacity);
  auto collector = FakeCollector::open(broker_);
  collector.shrink_send_buffer();
  ASSERT_TRUE(manager.handle(collector.ready()));
  capture_.clear();
  for (int n = 1; n <= kRecords; ++n) {
    ASSERT_TRUE(manager.handle(BrokerMessage(message::NewClientMessage::of(wide_payload(n)))));
    // The collector refuses bytes: the I/O timeout runs out (as the thread would find
    // after waiting it) and the rest is queued under the overflow rule.
    if (manager.awaiting_collector() && !manager.stalled()) {
      auto later = std::chrono::steady_clock::now() + tally::kCollectorIoTimeout;
      ASSERT_EQ(manager.until_stalled(later).count(), 0) << n;
      manager.mark_stalled();
      continue;
    }
    EXPECT_LE(manager.queued(), kCapacity + 1) << n;  // the queue and a partly written record
  }
  EXPECT_TRUE(manager.awaiting_collector());
  auto texts = capture_.texts();
  EXPECT_GT(tally::test::count(capture_.lines(), "Queue overflow, removing element"), 0);
  EXPECT_GT(tally::test::count(capture_.lines(), "Adding element to queue, size is now 4"), 0);
  // Once the collector takes nothing, no record is announced as sent.
  auto first_queued = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
    return text.rfind("Adding element to queue, size is now ", 0) == 0;
  });
  ASSERT_NE(first_queued, texts.end());
  EXPECT_EQ(std::count(first_queued, texts.end(), "Queue relay socket is ready, sending payload"),
            0);

  const std::string newest = line_of(wide_payload(kRecords));
  std::string bytes = read_until(
      collector,
      [&](const std::string& got) {
        return got.size() >= newest.size() &&
               got.compare(got.size() - newest.size(), newest.size(), newest) == 0;
      },
      &manager);
  EXPECT_FALSE(manager.awaiting_collector());
  EXPECT_EQ(manager.queued(), 0u);
  std::vector<int> numbers;
  for (const auto& line : lines_of(bytes)) {
    int n = -1;
    for (int k = 1; k <= kRecords; ++k) {
      if (line == line_of(wide_payload(k))) n = k;
    }
    ASSERT_NE(n, -1) << "not a whole record: " << line.substr(0, 60);
    numbers.push_back(n);
  }
  ASSERT_GT(numbers.size(), kCapacity);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
  for (std::uint32_t k = 0; k < kCapacity; ++k) {
    EXPECT_EQ(numbers[numbers.size() - 1 - k], kRecords - static_cast<int>(k));
  }
  EXPECT_LT(numbers.size(), static_cast<std::size_t>(kRecords));  // the overflow dropped some

  // Reading again, the collector takes records at once.
  capture_.clear();
  ASSERT_TRUE(manager.handle(payload_message(kRecords + 1)));
  EXPECT_EQ(capture_.texts(),
            std::vector<std::string>{"Queue relay socket is ready, sending payload"});
  EXPECT_EQ(collector.received(), line_of(payload(kRecords + 1)));
}

// While the collector's socket is full the thread takes nothing more from its channel,
// so senders wait for room; once the collector has taken no byte for the I/O timeout
// it takes its channel again, queueing under the overflow rule, and writes again as
// soon as the collector reads, with no further message to wake it.
TEST_F(QueueManagerTest, TheThreadTakesItsChannelWhileTheCollectorStallsAndResumesByItself) {
  constexpr std::uint32_t kCapacity = 4;
  constexpr int kRecords = 1500;  // more than one take, and more than the socket holds
  auto [sender, receiver] = tally::make_channel<BrokerMessage>();
  ASSERT_TRUE(broker_->lock()->add_actor("queue", std::move(sender)).has_value());
  ManagerThread manager(std::move(receiver), kCapacity);
  auto collector = FakeCollector::open(broker_);
  collector.shrink_send_buffer();
  ASSERT_TRUE(broker_->lock()->send_message("queue", collector.ready()).has_value());
  auto send = [&](int from, int to) {
    for (int n = from; n <= to; ++n) {
      auto sent = broker_->lock()->send_message(
          "queue", BrokerMessage(message::NewClientMessage::of(wide_payload(n))));
      ASSERT_TRUE(sent.has_value());
    }
  };
  auto taken = [&] {
    int n = 0;
    for (const auto& text : capture_.texts()) {
      n += text == "Queue relay socket is ready, sending payload" ||
           text.rfind("Adding element to queue, size is now ", 0) == 0;
    }
    return n;
  };
  send(1, kRecords);
  // Every message is taken although nothing is read: each one is either sent or
  // queued, those after the socket filled only once the I/O timeout has run out.
  ASSERT_TRUE(mfx::test::eventually([&] { return taken() == kRecords; }))
      << "the queue manager stopped taking its channel after " << taken() << " messages";
  EXPECT_GT(tally::test::count(capture_.lines(), "Queue overflow, removing element"), 0);

  const std::string newest = line_of(wide_payload(kRecords));
  std::string bytes = read_until(collector, [&](const std::string& got) {
    return got.size() >= newest.size() &&
           got.compare(got.size() - newest.size(), newest.size(), newest) == 0;
  });
  for (const auto& line : lines_of(bytes)) {
    EXPECT_TRUE(line.size() > 2 && line.compare(line.size() - 2, 2, "\n ") == 0);
  }
  broker_->lock()->broadcast(BrokerMessage(message::Shutdown{}));
  manager.join();
}

// The sanitizers' allocators keep freed memory in quarantine and decide the resident
// figures: under them the figures are printed, not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void ignore_signal(int) {}

// A signal handled without SA_RESTART interrupts the thread's poll and writes again
// and again: every call is repeated, nothing is lost or cut.
TEST_F(QueueManagerTest, InterruptedWaitsAndWritesAreRepeated) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: blocking calls fail with EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  constexpr int kRecords = 100;
  auto [sender, receiver] = tally::make_channel<BrokerMessage>();
  ASSERT_TRUE(broker_->lock()->add_actor("queue", std::move(sender)).has_value());
  ManagerThread manager(std::move(receiver), kRecords);
  auto collector = FakeCollector::open(broker_);
  collector.shrink_send_buffer();
  ASSERT_TRUE(broker_->lock()->send_message("queue", collector.ready()).has_value());
  std::atomic<bool> sending{true};
  std::thread interrupter([&] {
    while (sending.load()) {
      pthread_kill(manager.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int n = 1; n <= kRecords; ++n) {
    auto sent = broker_->lock()->send_message(
        "queue", BrokerMessage(message::NewClientMessage::of(wide_payload(n))));
    ASSERT_TRUE(sent.has_value());
    if (n % 10 == 0) std::this_thread::sleep_for(5ms);  // the manager waits in poll meanwhile
  }
  std::string expected;
  for (int n = 1; n <= kRecords; ++n) expected += line_of(wide_payload(n));
  std::string bytes =
      read_until(collector, [&](const std::string& got) { return got.size() >= expected.size(); });
  sending = false;
  interrupter.join();
  EXPECT_EQ(bytes, expected);
  broker_->lock()->broadcast(BrokerMessage(message::Shutdown{}));
  manager.join();
  sigaction(SIGUSR1, &previous, nullptr);
}

// /proc/self/status figure in bytes ("VmHWM:", "VmRSS:"); 0 when unreadable.
[[maybe_unused]] std::size_t own_status_bytes(const std::string& key) {
  long kib = mfx::test::proc_status(0, key);
  return kib > 0 ? static_cast<std::size_t>(kib) * 1024 : 0;
}

// Relaying one large record adds about twice its size to the peak: its text and the
// writer's buffer (plus what the allocator keeps of the buffer's smaller sizes), with
// no zero-filled reservation for the worst case of escaping, which took seven times.
TEST_F(QueueManagerTest, RelayingALargeRecordRaisesPeakMemoryByAboutTwiceItsSize) {
  constexpr std::size_t kText = 3 * 1024 * 1024;
  tally::ClientPayload big = payload(1);
  big.DI2 = std::string(kText, 'b');
  (*big.DI2)[kText / 2] = '"';  // one escape in the middle
  const std::size_t line_size = line_of(big).size();
  QueueManager manager(10);
  auto collector = FakeCollector::open(broker_);
  ASSERT_TRUE(manager.handle(collector.ready()));

  // The collector only counts what it reads.
  std::atomic<std::size_t> counted{0};
  std::thread reader([&] {
    char buffer[65536];
    auto give_up_at = std::chrono::steady_clock::now() + 20s;
    while (counted.load() < line_size && std::chrono::steady_clock::now() < give_up_at) {
      pollfd readable{collector.collector_end.get(), POLLIN, 0};
      if (poll(&readable, 1, 100) <= 0) continue;
      ssize_t got = recv(collector.collector_end.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) counted += static_cast<std::size_t>(got);
    }
  });
  {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";  // the peak starts again from the present resident size
  }
  std::size_t baseline = own_status_bytes("VmHWM:");
  ASSERT_TRUE(manager.handle(BrokerMessage(message::NewClientMessage::of(std::move(big)))));
  auto give_up_at = std::chrono::steady_clock::now() + 20s;
  while (manager.awaiting_collector() && std::chrono::steady_clock::now() < give_up_at) {
    pollfd writable{manager.collector().get(), POLLOUT, 0};
    if (poll(&writable, 1, 100) > 0) manager.write_waiting();
  }
  reader.join();
  std::size_t peak = own_status_bytes("VmHWM:");
  ASSERT_EQ(counted.load(), line_size);
  ASSERT_GT(baseline, 0u);
  std::size_t growth = peak > baseline ? peak - baseline : 0;
  std::printf("relaying a %zu KiB record raised the peak by %zu KiB (%.2f times)\n",
              line_size / 1024, growth / 1024,
              static_cast<double>(growth) / static_cast<double>(line_size));
  if (!kSanitized) {
    EXPECT_LE(growth, 3 * line_size);
  }
}

}  // namespace
