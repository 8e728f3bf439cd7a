// libtally_client against the daemon of this build and a loopback collector: records
// held while the daemon is away, a restart in the middle of a stream, refusals,
// filters, and one client shared by several threads.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "client_test_support.h"
#include "codec/records.h"

namespace {

using namespace std::chrono_literals;
using tally::test::ClientHandle;
using tally::test::kPatienceMs;
using tally::test::numbered_record;
using tally::test::numbers_of;
using tally::test::RelayedDaemon;
using tally::test::send_waiting_for_room;

std::vector<std::uint32_t> one_to(std::uint32_t last) {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t n = 1; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// Numbers with repeats taken out, first occurrence kept: a record whose answer was
// lost with the connection is sent again and may arrive twice.
std::vector<std::uint32_t> first_occurrences(const std::vector<std::uint32_t>& numbers) {
  std::set<std::uint32_t> seen;
  std::vector<std::uint32_t> firsts;
  for (std::uint32_t n : numbers) {
    if (seen.insert(n).second) firsts.push_back(n);
  }
  return firsts;
}

TEST(ClientLibrary, RecordsSentWhileTheDaemonIsDownArriveAfterItStarts) {
  RelayedDaemon daemon;
  ClientHandle client(tally_open(daemon.socket_path().c_str(), "early"));
  ASSERT_TRUE(client);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(tally_send(client.get(), numbered_record("early", n).c_str()), 0);
  }
  EXPECT_EQ(tally_flush(client.get(), 0), -ETIMEDOUT);
  timespec queued{};
  clock_gettime(CLOCK_REALTIME, &queued);

  daemon.start();
  EXPECT_EQ(tally_flush(client.get(), kPatienceMs), 0);
  ASSERT_TRUE(daemon.collector().wait_for_records(3));
  auto records = daemon.collector().records();
  EXPECT_EQ(numbers_of(records, "early"), one_to(3));
  for (const auto& record : records) {
    // DT is the time of tally_send, not of the delivery.
    auto payload = tally::read_json<tally::ClientPayload>(record);
    ASSERT_TRUE(payload && payload->DT) << record;
    EXPECT_TRUE(tally::test::dt_not_after(*payload->DT, queued)) << *payload->DT;
  }
}

TEST(ClientLibrary, DaemonRestartMidStreamLosesNothingAnswered) {
  RelayedDaemon daemon;
  daemon.start();
  ClientHandle client(tally_open(daemon.socket_path().c_str(), "stream"));
  ASSERT_TRUE(client);
  std::uint32_t next = 1;
  auto send_some = [&](std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) {
      ASSERT_EQ(send_waiting_for_room(client.get(), numbered_record("stream", next++)), 0);
    }
  };
  // Answered before the restart: every one of these must reach the collector.
  for (int block = 0; block < 5; ++block) {
    send_some(60);
    ASSERT_EQ(tally_flush(client.get(), kPatienceMs), 0);
  }
  const std::uint32_t answered = next - 1;
  // In flight and queued when the daemon goes, and queued while it is away.
  send_some(300);
  const std::uint32_t last_before_stop = next - 1;
  daemon.stop();
  send_some(200);
  daemon.start();
  // Everything is answered in the end: what was in flight went again.
  ASSERT_EQ(tally_flush(client.get(), kPatienceMs), 0);
  const std::uint32_t last = next - 1;

  // Not all of what was in flight at the stop need arrive: at Shutdown the queue
  // manager discards what it still holds for a collector that has not taken it yet.
  // Everything answered before the stop and everything after does.
  auto arrived_all = [&](std::uint32_t from, std::uint32_t to) {
    return mfx::test::eventually(
        [&] {
          auto numbers = numbers_of(daemon.collector().records(), "stream");
          std::set<std::uint32_t> arrived(numbers.begin(), numbers.end());
          for (std::uint32_t n = from; n <= to; ++n) {
            if (!arrived.count(n)) return false;
          }
          return true;
        },
        std::chrono::milliseconds(kPatienceMs));
  };
  EXPECT_TRUE(arrived_all(1, answered));
  EXPECT_TRUE(arrived_all(last_before_stop + 1, last));
  // In the order they were sent, apart from repeats of records whose answer was lost.
  auto firsts = first_occurrences(numbers_of(daemon.collector().records(), "stream"));
  EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
}

TEST(ClientLibrary, RefusedRecordsAreCountedOnceAndNotSentAgain) {
  RelayedDaemon daemon;
  daemon.start();
  ClientHandle client(tally_open(daemon.socket_path().c_str(), "refusals"));
  ASSERT_TRUE(client);
  // The daemon's value checks are the daemon's: these are queued, then refused.
  const char* records[] = {
      R"({"Name":"load","DI1":"refusals","LI1":1})",
      R"({"Name":"load","DI1":"refusals","LI1":2,"RI6":7})",
      R"({"Name":"","DI1":"refusals","LI1":3})",
      R"({"Name":"load","DI1":"refusals","LI1":4,"RI6":40})",
  };
  for (const char* record : records) ASSERT_EQ(tally_send(client.get(), record), 0) << record;
  EXPECT_EQ(tally_flush(client.get(), kPatienceMs), 2);
  EXPECT_EQ(tally_flush(client.get(), kPatienceMs), 0);  // already reported
  ASSERT_EQ(tally_send(client.get(), R"({"Name":"load","DI1":"refusals","LI1":5,"RI6":4})"), 0);
  ASSERT_EQ(tally_send(client.get(), numbered_record("refusals", 6).c_str()), 0);
  EXPECT_EQ(tally_flush(client.get(), kPatienceMs), 1);

  ASSERT_TRUE(daemon.collector().wait_for_records(3));
  EXPECT_EQ(numbers_of(daemon.collector().records(), "refusals"),
            (std::vector<std::uint32_t>{1, 4, 6}));
}

TEST(ClientLibrary, FullBufferRefusesTheNewestWithoutBlocking) {
  RelayedDaemon daemon;  // not started: nothing leaves the buffer
  struct Case {
    const char* name;
    unsigned buffer_records;
    std::uint32_t accepted;
  };
  const Case cases[] = {
      {"four records", 4, 4},
      {"the default", 0, TALLY_DEFAULT_BUFFER_RECORDS},
  };
  for (const Case& c : cases) {
    tally_options options{};
    options.size = sizeof options;
    options.buffer_records = c.buffer_records;
    const std::string source = std::string("full-") + std::to_string(c.accepted);
    ClientHandle client(tally_open_with(daemon.socket_path().c_str(), source.c_str(), &options));
    ASSERT_TRUE(client) << c.name;
    std::uint32_t n = 1;
    int rc = 0;
    for (; n <= c.accepted + 1; ++n) {
      rc = tally_send(client.get(), numbered_record(source, n).c_str());
      if (rc != 0) break;
    }
    EXPECT_EQ(rc, -ENOBUFS) << c.name;
    EXPECT_EQ(n, c.accepted + 1) << c.name;
  }

  // The records held are the oldest ones, and they go once the daemon is there.
  tally_options options{};
  options.size = sizeof options;
  options.buffer_records = 4;
  ClientHandle client(tally_open_with(daemon.socket_path().c_str(), "held", &options));
  ASSERT_TRUE(client);
  for (std::uint32_t n = 1; n <= 6; ++n) {
    EXPECT_EQ(tally_send(client.get(), numbered_record("held", n).c_str()), n <= 4 ? 0 : -ENOBUFS);
  }
  daemon.start();
  EXPECT_EQ(tally_flush(client.get(), kPatienceMs), 0);
  ASSERT_EQ(tally_send(client.get(), numbered_record("held", 7).c_str()), 0);
  EXPECT_EQ(tally_flush(client.get(), kPatienceMs), 0);
  ASSERT_TRUE(daemon.collector().wait_for_records(5));
  EXPECT_EQ(numbers_of(daemon.collector().records(), "held"),
            (std::vector<std::uint32_t>{1, 2, 3, 4, 7}));
}

TEST(ClientLibrary, FilterPushedByTheCollectorIsReturned) {
  RelayedDaemon daemon;
  ClientHandle client(tally_open(daemon.socket_path().c_str(), "filters"));
  ASSERT_TRUE(client);
  std::int32_t nc = -1, nd = -1, ne = -1;
  EXPECT_EQ(tally_filter(client.get(), &nc, &nd, &ne), -EAGAIN);  // no daemon yet
  daemon.start();
  auto filter_is = [&](std::int32_t want_nc, std::int32_t want_nd, std::int32_t want_ne) {
    return mfx::test::eventually(
        [&] {
          return tally_filter(client.get(), &nc, &nd, &ne) == 0 && nc == want_nc && nd == want_nd &&
                 ne == want_ne;
        },
        std::chrono::milliseconds(kPatienceMs));
  };
  EXPECT_TRUE(filter_is(2147483647, 2147483647, 2147483647)) << nc << " " << nd << " " << ne;

  struct Case {
    const char* line;
    std::int32_t nc, nd, ne;
  };
  const Case cases[] = {
      {"{\"NC\":1,\"ND\":2,\"NE\":3}\n", 1, 2, 3},
      // Above what int32_t holds: read as its largest value.
      {"{\"NC\":5000000000,\"ND\":0,\"NE\":2147483648}\n", 2147483647, 0, 2147483647},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(daemon.collector().send(c.line));
    EXPECT_TRUE(filter_is(c.nc, c.nd, c.ne)) << c.line << nc << " " << nd << " " << ne;
  }
}

TEST(ClientLibrary, SeveralThreadsShareOneClient) {
  RelayedDaemon daemon;
  daemon.start();
  ClientHandle client(tally_open(daemon.socket_path().c_str(), "threads"));
  ASSERT_TRUE(client);
  constexpr int kSenders = 4;
  constexpr std::uint32_t kEach = 300;
  std::atomic<int> sending{kSenders};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      const std::string sender = "thread-" + std::to_string(t);
      for (std::uint32_t n = 1; n <= kEach; ++n) {
        if (send_waiting_for_room(client.get(), numbered_record(sender, n)) != 0) ++failures;
        if (n % 100 == 0 && tally_flush(client.get(), kPatienceMs) < 0) ++failures;
      }
      --sending;
    });
  }
  // A reader of the filter and a flusher with a short limit beside the senders.
  threads.emplace_back([&] {
    while (sending.load() > 0) {
      std::int32_t nc = 0;
      int rc = tally_filter(client.get(), &nc, nullptr, nullptr);
      if (rc != 0 && rc != -EAGAIN) ++failures;
      rc = tally_flush(client.get(), 1);
      if (rc < 0 && rc != -ETIMEDOUT) ++failures;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(tally_flush(client.get(), kPatienceMs), 0);

  ASSERT_TRUE(daemon.collector().wait_for_records(kSenders * kEach));
  auto records = daemon.collector().records();
  for (int t = 0; t < kSenders; ++t) {
    EXPECT_EQ(numbers_of(records, "thread-" + std::to_string(t)), one_to(kEach)) << t;
  }
}

}  // namespace
