// Channels and the message broker: registration, duplicates, unknown targets, gone
// receivers, broadcasts from several threads, renderings and relay copies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "process.h"
#include "runtime/broker.h"
#include "runtime/log.h"

namespace {

using tally::ActorReceiver;
using tally::ActorSender;
using tally::BrokerError;
using tally::BrokerMessage;
using tally::make_channel;
using tally::MessageBroker;
namespace message = tally::message;

BrokerMessage filter_message(std::uint64_t nc) {
  return BrokerMessage(message::NewFilter{tally::FilterFrame{nc, 2, 3}});
}

std::uint64_t filter_nc(const BrokerMessage& m) {
  const auto* filter = std::get_if<message::NewFilter>(&m);
  return filter ? filter->filter.NC : 0;
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { tally::log::install(true); }
  void TearDown() override { tally::log::uninstall(); }
  mfx::test::TempDir dir_;
  tally::test::LogCapture capture_{dir_.path()};
};

TEST(ChannelTest, DeliversInOrderAndReportsAGoneReceiver) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_FALSE(sender.send(1).has_value());
  EXPECT_FALSE(sender.send(2).has_value());
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.try_recv(), 2);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.connected());
  EXPECT_EQ(sender.send(3), std::optional<int>(3));  // handed back, not queued
}

TEST(ChannelTest, ReceiveEndsWhenTheLastSenderIsGone) {
  auto [sender, receiver] = make_channel<int>();
  auto copy = sender;
  std::thread producer([s = std::move(sender)] { (void)s.send(5); });
  producer.join();
  EXPECT_EQ(receiver.recv(), 5);
  { auto gone = std::move(copy); }
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

bool readable_now(int fd) {
  pollfd state{fd, POLLIN, 0};
  return poll(&state, 1, 0) == 1 && (state.revents & POLLIN) != 0;
}

// True when values are queued (or no sender is left), without taking any.
template <typename T>
bool holds_values(tally::Receiver<T>& receiver) {
  if (!receiver.begin_wait()) return true;
  receiver.end_wait();
  return false;
}

// Sends that wait for room go in as the receiver makes room: the sender waits, the
// channel never holds more than its room, and the order is kept.
TEST(ChannelTest, SendWaitingWaitsForRoomAndKeepsTheOrder) {
  auto channel = make_channel<int>(4);  // no structured binding: lambdas take these
  auto& receiver = channel.second;
  std::atomic<int> sent = 0;
  std::thread producer([&, &sender = channel.first] {
    for (int value = 0; value < 10; ++value) {
      EXPECT_FALSE(sender.send_waiting(int(value)));
      ++sent;
    }
  });
  ASSERT_TRUE(mfx::test::eventually([&] { return sent.load() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent.load(), 4) << "the sender went past the room without the receiver taking any";
  std::vector<int> got;
  EXPECT_EQ(receiver.try_recv_many(got, 100), 4u);
  bool all = mfx::test::eventually([&] {
    while (auto value = receiver.try_recv()) got.push_back(*value);
    return got.size() == 10;
  });
  if (!all) {
    auto gone = std::move(receiver);  // releases a sender still waiting for room
  }
  producer.join();
  ASSERT_TRUE(all) << "the sender was not let through as room was made: " << got.size();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace

// A value of a test channel: its cost against the room, and whether it replaces a
// queued value of its kind.
struct Costed {
  std::size_t cost = 1;
  bool replaces = false;
  int id = 0;
  bool urgent = false;
};
template <>
struct tally::ChannelTraits<Costed> {
  static std::size_t cost(const Costed& value) { return value.cost; }
  static bool replaces_older(const Costed& value) { return value.replaces; }
  static bool urgent(const Costed& value) { return value.urgent; }
  static bool last(const Costed&) { return false; }
};

namespace {

std::vector<int> ids_of(tally::Receiver<Costed>& receiver) {
  std::vector<int> ids;
  while (auto value = receiver.try_recv()) ids.push_back(value->id);
  return ids;
}

// The room is counted in the values' cost: senders wait once what is queued costs the
// room, but a single value dearer than the room goes into an empty channel.
TEST(ChannelTest, RoomIsCountedInTheCostOfTheQueuedValues) {
  auto channel = make_channel<Costed>(100);
  auto& sender = channel.first;
  auto& receiver = channel.second;
  EXPECT_FALSE(sender.send_waiting(Costed{150, false, 1}));  // empty: it goes in
  EXPECT_EQ(receiver.held(), 150u);
  std::atomic<int> sent = 0;
  std::thread producer([&] {
    for (int id = 2; id <= 4; ++id) {
      EXPECT_FALSE(sender.send_waiting(Costed{60, false, id}));
      ++sent;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 0) << "sent into a full channel";
  EXPECT_EQ(receiver.try_recv()->id, 1);
  // 60 and 60 fit under a room of 100 only one after the other: 60 < 100 lets the
  // second in, 120 holds the third back.
  ASSERT_TRUE(mfx::test::eventually([&] { return sent.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(receiver.held(), 120u);
  std::vector<int> got;
  bool all = mfx::test::eventually([&] {
    for (int id : ids_of(receiver)) got.push_back(id);
    return got.size() == 3;
  });
  if (!all) {
    auto gone = std::move(receiver);
  }
  producer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
}

// A value that replaces older ones of its kind takes the place of the one still
// queued, so the receiver gets the newest where the oldest stood; once taken, the next
// one queues again.
TEST(ChannelTest, ANewerValueTakesThePlaceOfAQueuedOneOfItsKind) {
  auto [sender, receiver] = make_channel<Costed>(1000);
  EXPECT_FALSE(sender.send(Costed{10, true, 1}));
  EXPECT_FALSE(sender.send(Costed{5, false, 2}));
  EXPECT_FALSE(sender.send(Costed{30, true, 3}));
  EXPECT_FALSE(sender.send(Costed{20, true, 4}));
  EXPECT_EQ(receiver.held(), 25u);
  EXPECT_EQ(ids_of(receiver), (std::vector<int>{4, 2}));
  EXPECT_FALSE(sender.send(Costed{5, false, 5}));
  EXPECT_FALSE(sender.send(Costed{10, true, 6}));
  EXPECT_EQ(receiver.try_recv()->id, 5);
  EXPECT_FALSE(sender.send(Costed{10, true, 7}));  // 6 is still queued: 7 replaces it
  EXPECT_EQ(receiver.try_recv()->id, 7);
  EXPECT_FALSE(sender.send(Costed{10, true, 8}));  // nothing of its kind queued
  EXPECT_FALSE(sender.send(Costed{5, false, 9}));
  EXPECT_EQ(ids_of(receiver), (std::vector<int>{8, 9}));
  EXPECT_EQ(receiver.held(), 0u);
}

// Once Shutdown is queued for an actor nothing more is queued behind it: a record sent
// then fails at once, as it would once the actor has ended, instead of being
// acknowledged and lost with the channel.
TEST(ChannelTest, NothingIsQueuedBehindShutdown) {
  auto [sender, receiver] = make_channel<BrokerMessage>();
  EXPECT_FALSE(sender.send(BrokerMessage(message::NewFilter{tally::FilterFrame{1, 2, 3}})));
  EXPECT_FALSE(sender.send(BrokerMessage(message::Shutdown{})));
  EXPECT_FALSE(sender.connected());
  auto refused = sender.send_waiting(BrokerMessage(message::NewClientMessage::of(
      tally::ClientPayload{.Name = "late"})));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<message::NewClientMessage>(*refused));
  EXPECT_TRUE(std::holds_alternative<message::NewFilter>(*receiver.try_recv()));
  EXPECT_TRUE(std::holds_alternative<message::Shutdown>(*receiver.try_recv()));
  EXPECT_FALSE(receiver.try_recv());
}

// Urgent values pass the others, keep their own order, can be taken alone, and wake a
// receiver that waits for them alone; the others do not wake it.
TEST(ChannelTest, UrgentValuesPassTheOthers) {
  auto [sender, receiver] = make_channel<Costed>(1000);
  const int wake = receiver.wake_descriptor();
  ASSERT_TRUE(receiver.begin_wait_urgent());
  EXPECT_FALSE(sender.send(Costed{5, false, 1}));
  EXPECT_FALSE(readable_now(wake)) << "a value that is not urgent woke an urgent-only wait";
  EXPECT_FALSE(sender.send(Costed{5, false, 2, true}));
  EXPECT_TRUE(readable_now(wake));
  receiver.end_wait();
  EXPECT_FALSE(sender.send(Costed{5, false, 3, true}));
  EXPECT_EQ(receiver.try_recv_urgent()->id, 2);
  EXPECT_EQ(receiver.held(), 10u);
  EXPECT_FALSE(sender.send(Costed{5, false, 4}));
  EXPECT_EQ(ids_of(receiver), (std::vector<int>{3, 1, 4}));
  EXPECT_FALSE(receiver.try_recv_urgent());
}

// A sender waiting for room is released, its value handed back, when the receiving
// end goes.
TEST(ChannelTest, AGoneReceiverReleasesASenderWaitingForRoom) {
  auto channel = make_channel<int>(2);
  auto owned = std::make_unique<tally::Receiver<int>>(std::move(channel.second));
  EXPECT_FALSE(channel.first.send_waiting(1));
  EXPECT_FALSE(channel.first.send_waiting(2));  // the channel is full now
  std::atomic<bool> done = false;
  std::optional<int> handed_back;
  std::thread producer([&, &sender = channel.first] {
    handed_back = sender.send_waiting(3);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done) << "sent into a full channel";
  owned.reset();
  ASSERT_TRUE(mfx::test::eventually([&] { return done.load(); }));
  producer.join();
  EXPECT_EQ(handed_back, std::optional<int>(3));
}

// A send wakes a receiver waiting in poll on the wake descriptor, and the value is
// queued at once.
TEST(ChannelTest, ASendWakesAReceiverWaitingInPoll) {
  auto [sender, receiver] = make_channel<int>();
  const int wake = receiver.wake_descriptor();
  ASSERT_GE(wake, 0);
  ASSERT_TRUE(receiver.begin_wait());
  EXPECT_FALSE(sender.send(8).has_value());
  EXPECT_TRUE(readable_now(wake));
  receiver.end_wait();
  EXPECT_EQ(receiver.try_recv(), std::optional<int>(8));
}

TEST_F(BrokerTest, NewSharedLogsBothLinesInOrder) {
  auto broker = MessageBroker::new_shared();
  EXPECT_EQ(capture_.texts(),
            (std::vector<std::string>{"MessageBroker::new_shared()", "MessageBroker::new()"}));
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.priority, 'D');
}

TEST_F(BrokerTest, DuplicateRegistrationKeepsTheFirstReceiver) {
  MessageBroker broker;
  auto [first, first_receiver] = make_channel<BrokerMessage>();
  auto [second, second_receiver] = make_channel<BrokerMessage>();
  EXPECT_TRUE(broker.add_actor("queue", first).has_value());
  capture_.clear();
  auto duplicate = broker.add_actor("queue", std::move(second));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), BrokerError::DuplicateTarget);
  auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 'E');
  EXPECT_EQ(lines[0].text, "MessageBroker::add_actor: `queue` is already a known target");

  EXPECT_TRUE(broker.send_message("queue", filter_message(9)).has_value());
  auto got = first_receiver.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(filter_nc(*got), 9u);
  EXPECT_FALSE(second_receiver.try_recv().has_value());
}

TEST_F(BrokerTest, SendResultsAndTheirLogLines) {
  MessageBroker broker;
  auto [live, live_receiver] = make_channel<BrokerMessage>();
  auto [dead, dead_receiver] = make_channel<BrokerMessage>();
  ASSERT_TRUE(broker.add_actor("queue", live).has_value());
  ASSERT_TRUE(broker.add_actor("client-modem-1", dead).has_value());
  { auto gone = std::move(dead_receiver); }

  struct Case {
    std::string target;
    std::optional<BrokerError> result;
    std::vector<std::pair<char, std::string>> lines;
  };
  const std::string stopped = "RelayStopped";
  const Case cases[] = {
      {"queue", std::nullopt, {{'D', "send_message target=queue message=RelayStopped"}}},
      {"nobody",
       BrokerError::NoSuchTarget,
       {{'D', "send_message target=nobody message=RelayStopped"},
        {'E', "MessageBroker::send_message: `nobody` is not a known target"}}},
      {"client-modem-1",
       BrokerError::SendingError,
       {{'D', "send_message target=client-modem-1 message=RelayStopped"},
        {'E', "MessageBroker::send_message: error sending `RelayStopped` to `client-modem-1`"}}},
  };
  for (const auto& c : cases) {
    capture_.clear();
    auto result = broker.send_message(c.target, BrokerMessage(message::RelayStopped{}));
    if (c.result) {
      ASSERT_FALSE(result.has_value()) << c.target;
      EXPECT_EQ(result.error(), *c.result);
    } else {
      EXPECT_TRUE(result.has_value()) << c.target;
    }
    std::vector<std::pair<char, std::string>> got;
    for (const auto& line : capture_.lines()) got.emplace_back(line.priority, line.text);
    EXPECT_EQ(got, c.lines) << c.target;
  }
  // The dead entry stays registered.
  EXPECT_TRUE(broker.has_actor("client-modem-1"));
  auto delivered = live_receiver.try_recv();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_TRUE(std::holds_alternative<message::RelayStopped>(*delivered));
}

TEST_F(BrokerTest, BroadcastWithOnlyQueueLogsTwoLines) {
  MessageBroker broker;
  auto [queue, queue_receiver] = make_channel<BrokerMessage>();
  ASSERT_TRUE(broker.add_actor("queue", queue).has_value());
  capture_.clear();
  broker.broadcast(BrokerMessage(message::Shutdown{}));
  EXPECT_EQ(capture_.texts(),
            (std::vector<std::string>{"Broadcasting Shutdown", "Sending Shutdown to queue"}));
  auto got = queue_receiver.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<message::Shutdown>(*got));
}

TEST_F(BrokerTest, BroadcastSkipsAGoneReceiverAndReachesTheOthers) {
  MessageBroker broker;
  std::vector<ActorReceiver> receivers;
  for (const char* target : {"queue", "client-a-1", "client-b-2"}) {
    auto [sender, receiver] = make_channel<BrokerMessage>();
    ASSERT_TRUE(broker.add_actor(target, std::move(sender)).has_value());
    receivers.push_back(std::move(receiver));
  }
  { auto gone = std::move(receivers[1]); }
  broker.broadcast(filter_message(4));
  EXPECT_EQ(filter_nc(*receivers[0].try_recv()), 4u);
  EXPECT_EQ(filter_nc(*receivers[2].try_recv()), 4u);
  EXPECT_EQ(broker.actor_count(), 3u);
}

TEST_F(BrokerTest, DirectRegistryAccessReplacesAnEntryWithoutLogging) {
  MessageBroker broker;
  auto [old_sender, old_receiver] = make_channel<BrokerMessage>();
  auto [new_sender, new_receiver] = make_channel<BrokerMessage>();
  capture_.clear();
  broker.replace_actor("client-modem-1", std::move(old_sender));
  ASSERT_TRUE(broker.has_actor("client-modem-1"));
  broker.remove_actor("client-modem-1");
  EXPECT_FALSE(broker.has_actor("client-modem-1"));
  EXPECT_EQ(old_receiver.recv(), std::nullopt);  // its last sender went with the entry
  broker.replace_actor("client-modem-1", std::move(new_sender));
  EXPECT_TRUE(capture_.lines().empty());
  EXPECT_TRUE(broker.send_message("client-modem-1", filter_message(1)).has_value());
  EXPECT_TRUE(new_receiver.try_recv().has_value());
}

// A connection that ends late takes out only its own entry, never that of a newer
// connection registered under the same name.
TEST_F(BrokerTest, RemovingAnActorOfAChannelLeavesANewerEntryOfTheName) {
  MessageBroker broker;
  auto [old_sender, old_receiver] = make_channel<BrokerMessage>();
  auto [new_sender, new_receiver] = make_channel<BrokerMessage>();
  broker.replace_actor("client-modem-1", old_sender);
  broker.replace_actor("client-modem-1", new_sender);  // the newer connection replaced it
  EXPECT_FALSE(broker.remove_actor_of("client-modem-1", old_sender));
  ASSERT_TRUE(broker.has_actor("client-modem-1"));
  EXPECT_TRUE(broker.send_message("client-modem-1", filter_message(5)).has_value());
  EXPECT_EQ(filter_nc(*new_receiver.try_recv()), 5u);
  EXPECT_FALSE(old_receiver.try_recv().has_value());

  EXPECT_TRUE(broker.remove_actor_of("client-modem-1", new_sender));
  EXPECT_FALSE(broker.has_actor("client-modem-1"));
  EXPECT_FALSE(broker.remove_actor_of("client-modem-1", new_sender));
  EXPECT_FALSE(broker.remove_actor_of("never-registered", old_sender));
  { auto gone = std::move(new_sender); }
  EXPECT_EQ(new_receiver.recv(), std::nullopt);  // no sender left: a filter thread ends
}

TEST_F(BrokerTest, DestructionListsTheRegisteredActors) {
  {
    MessageBroker broker;
    auto [a, a_receiver] = make_channel<BrokerMessage>();
    ASSERT_TRUE(broker.add_actor("queue", a).has_value());
    capture_.clear();
  }
  auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 'E');
  EXPECT_EQ(lines[0].text, "Registered actors while droping the broker: queue");
  capture_.clear();
  { MessageBroker empty; }
  EXPECT_EQ(capture_.texts(), std::vector<std::string>{"MessageBroker::new()"});
}

TEST(BrokerRenderTest, MessagesRenderAsVariantAndPayload) {
  tally::ClientPayload payload;
  payload.Name = "cpu";
  tally::FilterAck ack{"band", true, std::nullopt};
  struct Case {
    BrokerMessage message;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({BrokerMessage(message::NewClientMessage::of(payload)),
                   "NewClientMessage(" + tally::render(payload) + ")"});
  cases.push_back({BrokerMessage(message::RelayStopped{}), "RelayStopped"});
  cases.push_back({filter_message(1), "NewFilter(FilterFrame { nc: 1, nd: 2, ne: 3 })"});
  cases.push_back(
      {BrokerMessage(message::FilterAck{ack}), "FilterAck(" + tally::render(ack) + ")"});
  cases.push_back({BrokerMessage(message::Shutdown{}), "Shutdown"});
  for (const auto& c : cases) EXPECT_EQ(tally::render(c.message), c.expected);
}

TEST(SocketRelayTest, CopyDuplicatesTheDescriptorAndRendersTheStream) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  tally::UniqueFd peer(pair[1]);
  auto broker = tally::make_shared_guarded<MessageBroker>();
  auto filter = tally::make_current_filter();
  tally::SocketRelay relay(tally::UniqueFd(pair[0]), filter, broker);

  auto copy = relay.try_clone();
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(copy->stream().get(), relay.stream().get());
  EXPECT_EQ(copy->broker(), broker);
  EXPECT_EQ(copy->current_filter(), filter);
  EXPECT_NE(fcntl(copy->stream().get(), F_GETFD) & FD_CLOEXEC, 0);

  // Closing the original leaves the copy writing to the same connection.
  int copy_fd = copy->stream().get();
  { tally::SocketRelay gone = std::move(relay); }
  ASSERT_EQ(write(copy_fd, "x", 1), 1);
  char byte = 0;
  ASSERT_EQ(read(peer.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');

  std::string text = tally::render(*copy);
  EXPECT_EQ(text.rfind("SocketRelay stream:", 0), 0u) << text;
  EXPECT_NE(text.find("fd: " + std::to_string(copy_fd)), std::string::npos) << text;

  // A RelayReady copy closes its descriptor when dropped.
  BrokerMessage ready(message::RelayReady{std::move(copy).value()});
  auto ready_copy = tally::clone(ready);
  ASSERT_TRUE(ready_copy.has_value());
  int duplicated = std::get<message::RelayReady>(*ready_copy).relay.stream().get();
  EXPECT_NE(duplicated, copy_fd);
  { auto gone = std::move(ready_copy).value(); }
  struct stat ignored;
  EXPECT_EQ(fstat(duplicated, &ignored), -1);
}

// Filters broadcast from several threads: an actor that falls behind gets only the
// newest of those waiting for it, so each actor sees the broadcasts in the one order
// the broker's lock gave them, some left out, and every actor ends with the last one.
TEST_F(BrokerTest, BroadcastsFromSeveralThreadsReachEveryActorInSenderOrder) {
  constexpr int kActors = 6;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  tally::log::install(false);  // keep the debug lines out of this run
  auto broker = MessageBroker::new_shared();
  std::vector<std::thread> actors;
  std::vector<std::vector<std::uint64_t>> received(kActors);
  for (int a = 0; a < kActors; ++a) {
    auto [sender, receiver] = make_channel<BrokerMessage>();
    ASSERT_TRUE(
        broker->lock()->add_actor("actor-" + std::to_string(a), std::move(sender)).has_value());
    actors.emplace_back([r = std::move(receiver), &got = received[a]]() mutable {
      while (auto m = r.recv()) {
        if (std::holds_alternative<message::Shutdown>(*m)) return;
        got.push_back(filter_nc(*m));
        if (got.size() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::vector<std::uint64_t> order;  // the broadcasts in the broker's order
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&broker, &order, t] {
      for (int i = 1; i <= kPerThread; ++i) {
        auto nc = static_cast<std::uint64_t>(t * 1000 + i);
        auto locked = broker->lock();
        order.push_back(nc);
        locked->broadcast(filter_message(nc));
      }
    });
  }
  for (auto& s : senders) s.join();
  broker->lock()->broadcast(BrokerMessage(message::Shutdown{}));
  for (auto& a : actors) a.join();

  ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int a = 0; a < kActors; ++a) {
    ASSERT_FALSE(received[a].empty()) << a;
    EXPECT_EQ(received[a].back(), order.back()) << a;
    // A subsequence of the broker's order: nothing repeated, nothing out of order.
    auto next = order.begin();
    for (std::uint64_t nc : received[a]) {
      next = std::find(next, order.end(), nc);
      ASSERT_NE(next, order.end()) << "actor " << a << " got " << nc << " out of order";
      ++next;
    }
  }
}

}  // namespace
