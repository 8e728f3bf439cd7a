// Many clients sending batches while the collector stops and comes back every few
// hundred milliseconds: every record is counted at the collector. None may be
// duplicated or out of order per client; lost ones (only where TCP hides a write
// accepted just as the collector closed) must stay at or below 1 in 10,000.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "daemon_fixture.h"
#include "test_client.h"

#ifndef TALLY_LOAD_CLIENTS
#define TALLY_LOAD_CLIENTS 200
#endif
#ifndef TALLY_LOAD_BATCHES
#define TALLY_LOAD_BATCHES 100
#endif
#ifndef TALLY_LOAD_RESTART_MS
#define TALLY_LOAD_RESTART_MS 200
#endif

namespace {

using namespace std::chrono_literals;
using mfx::test::Child;
using tally::test::DaemonRun;
using tally::test::LoopbackCollector;
using tally::test::TestClient;

constexpr int kClients = TALLY_LOAD_CLIENTS;
constexpr int kBatches = TALLY_LOAD_BATCHES;
constexpr int kBatchSize = 10;
constexpr std::chrono::milliseconds kRestartPeriod{TALLY_LOAD_RESTART_MS};
constexpr std::size_t kExpected = static_cast<std::size_t>(kClients) * kBatches * kBatchSize;

// One client's whole run; returns an empty string or what went wrong. Its last batch
// waits until the collector has restarted twice, so that the restarts fall within the
// traffic however fast the daemon is.
std::string run_client(const std::string& socket_path, int index,
                       const std::atomic<int>& restarts) {
  auto client = TestClient::connect(socket_path, 60s);
  if (!client) return "cannot connect";
  client->set_receive_timeout(60s);
  std::string name = "load-" + std::to_string(index);
  if (!client->identify(name)) return "not admitted";
  std::uint32_t number = 1;
  for (int b = 0; b < kBatches; ++b) {
    if (b == kBatches - 1) {
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (restarts.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    tally::ClientMessages messages;
    for (int i = 0; i < kBatchSize; ++i, ++number) {
      messages.push_back(
          tally::ClientMessage{number, number, tally::test::numbered_payload(name, number)});
    }
    if (!client->send_messages(messages)) return "send failed";
    // Filter frames may arrive between acknowledgements; none are sent in this test.
    auto acks = client->read_acks(kBatchSize);
    if (!acks) return "acknowledgements missing";
    for (std::size_t i = 0; i < acks->size(); ++i) {
      if (!(*acks)[i].success || (*acks)[i].seq_number != messages[i].seq_number) return "bad ack";
    }
  }
  return "";
}

TEST(LoadTest, EveryRecordArrivesOnceAndInOrderAcrossCollectorRestarts) {
  LoopbackCollector collector;
  DaemonRun run(DaemonRun::Settings{
      .buffer_size = 1000000, .relay_port = collector.port(), .verbose = false});
  Child daemon = run.start();
  ASSERT_TRUE(collector.wait_for_connections(1, 60s));

  std::atomic<bool> clients_done{false};
  std::atomic<int> restarts{0};
  // Every restart period the collector stops: in turn gracefully or abruptly, and staying
  // away for 100 ms every other time (the relay's new connection waits in the backlog).
  std::thread restarter([&] {
    for (int round = 0; !clients_done.load(); ++round) {
      std::this_thread::sleep_for(kRestartPeriod);
      bool stay_away = round % 2 == 1;
      if (stay_away) collector.set_accepting(false);
      collector.close_current(/*graceful=*/round % 4 < 2);
      if (stay_away) {
        std::this_thread::sleep_for(100ms);
        collector.set_accepting(true);
      }
      restarts.fetch_add(1);
    }
  });

  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      failures[static_cast<std::size_t>(i)] = run_client(run.socket_path(), i, restarts);
    });
  }
  for (auto& c : clients) c.join();
  clients_done = true;
  restarter.join();
  collector.set_accepting(true);
  for (int i = 0; i < kClients; ++i)
    ASSERT_EQ(failures[static_cast<std::size_t>(i)], "") << "client " << i;

  // Everything acknowledged is on its way. The queue manager may still be working
  // through its channel, and the relay may be waiting out a retry delay (up to 10 s)
  // before it reconnects and the queue drains: wait until neither the records nor the
  // daemon's log have grown for longer than the longest delay.
  constexpr int kQuietPolls = 24;  // of 500 ms: 12 s
  std::size_t seen = 0, logged = 0;
  for (int quiet = 0; quiet < kQuietPolls && seen < kExpected;) {
    std::this_thread::sleep_for(500ms);
    std::size_t now = collector.records().size();
    std::size_t log_size = mfx::test::read_file(run.log_path()).size();
    quiet = now == seen && log_size == logged ? quiet + 1 : 0;
    seen = now;
    logged = log_size;
  }

  std::map<std::string, std::vector<std::uint32_t>> per_client;
  std::size_t foreign = 0;
  for (const auto& record : collector.records()) {
    auto tag = tally::test::tag_of(record);
    if (tag) {
      per_client[tag->client].push_back(tag->number);
    } else {
      ++foreign;
    }
  }
  EXPECT_EQ(foreign, 0u);
  std::size_t received = 0, out_of_order = 0;
  for (const auto& [name, numbers] : per_client) {
    received += numbers.size();
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      if (numbers[i] <= numbers[i - 1]) ++out_of_order;  // also catches duplicates
    }
  }
  std::size_t lost = received <= kExpected ? kExpected - received : 0;
  std::printf("load: %d clients, %zu records sent, %zu received, %zu lost, %d collector restarts\n",
              kClients, kExpected, received, lost, restarts.load());
  ::testing::Test::RecordProperty("lost_records", static_cast<int>(lost));
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_LE(received, kExpected);
  EXPECT_LE(lost * 10000, kExpected) << lost << " records lost";
  if (lost * 10000 > kExpected) {
    auto lines = run.log_texts();
    std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
    for (std::size_t i = from; i < lines.size(); ++i) std::printf("log: %s\n", lines[i].c_str());
    std::printf("stderr: %s\n", daemon.stderr_text().c_str());
  }
  EXPECT_GE(restarts.load(), 2);

  tally::test::stop_daemon(daemon);
}

}  // namespace
