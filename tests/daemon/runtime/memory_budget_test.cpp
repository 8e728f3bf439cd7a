// The daemon's whole memory against its budget: a collector that reads slowly loses
// nothing, frames of many tiny records and many half-sent large frames stay within the
// budget while a well-behaved client is served, and a flood of filters to a client that
// does not read costs nothing per filter.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "daemon_fixture.h"
#include "listener/listener.h"
#include "runtime/queue_manager.h"
#include "test_client.h"

namespace {

using namespace std::chrono_literals;
using mfx::test::Child;
using tally::ClientMessage;
using tally::ClientMessages;
using tally::test::DaemonRun;
using tally::test::LoopbackCollector;
using tally::test::TestClient;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Where every instruction is slowed down (sanitizers, qemu-arm) the runs are smaller,
// and under the sanitizers' allocators the resident figures are printed, not checked.
#if defined(TALLY_MEMORY_FIGURES_ONLY) || defined(TALLY_SLOW_TARGET)
constexpr bool kSlow = true;
#else
constexpr bool kSlow = false;
#endif
#if defined(TALLY_MEMORY_FIGURES_ONLY)
constexpr bool kCheckMemory = false;
#else
constexpr bool kCheckMemory = true;
#endif
// Under qemu-arm the emulator's translated code is part of the process's resident
// memory and grows with every new path the daemon takes: the peak against the budget
// is printed there, and checked on the host.
#if defined(TALLY_SLOW_TARGET)
constexpr bool kCheckPeak = false;
#else
constexpr bool kCheckPeak = kCheckMemory;
#endif

// What one connection may hold besides the shared budgets: its frame up to 16 KiB three
// times over (payload, reader's copy, record and text), its gathered acknowledgements,
// the touched part of its two thread stacks and the allocator's share (see README).
constexpr std::size_t kPerConnection = 192 * kKiB;
// The shared budgets: frames above 16 KiB, the queue's channel and the queue kept while
// the collector is away (here only the first two can fill: the collector reads).
constexpr std::size_t kSharedBudgets = tally::kFrameBudgetBytes + tally::kQueueChannelBytes;

std::size_t status_bytes(pid_t pid, const std::string& key) {
  long kib = mfx::test::proc_status(pid, key);
  return kib > 0 ? static_cast<std::size_t>(kib) * kKiB : 0;
}

std::optional<TestClient> admitted(const DaemonRun& run, const std::string& source) {
  auto client = TestClient::connect(run.socket_path());
  if (!client || !client->identify(source)) return std::nullopt;
  client->set_receive_timeout(60s);
  return client;
}

// A daemon whose large blocks go back to the system when freed, as on the 32-bit
// handset (64-bit glibc otherwise keeps raising its mmap threshold, see
// relay_memory_test.cpp).
Child start_like_the_handset(const DaemonRun& run) {
  EXPECT_EQ(setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072", 1), 0);
  Child daemon = run.start();
  EXPECT_EQ(unsetenv("GLIBC_TUNABLES"), 0);
  return daemon;
}

// A well-behaved client that sends one small record and gets its acknowledgement.
bool served(const DaemonRun& run, const std::string& source) {
  auto client = admitted(run, source);
  if (!client) return false;
  ClientMessages one{ClientMessage{1, 1, tally::test::numbered_payload(source, 1)}};
  if (!client->send_messages(one)) return false;
  auto acks = client->read_acks(1);
  return acks && acks->front().success;
}

// 32 clients pipeline frames to a collector that reads 64 KiB every 10 ms, far slower
// than they send: the clients wait for their acknowledgements instead, and every
// acknowledged record arrives, once and in order per client, with no overflow.
TEST(MemoryBudgetTest, ASlowCollectorThatReadsLosesNothing) {
  constexpr int kClients = kSlow ? 8 : 32;
  constexpr int kFrames = kSlow ? 4 : 10;
  constexpr int kPerFrame = 200;
  LoopbackCollector collector;
  collector.set_read_pause(10ms);
  DaemonRun run(DaemonRun::Settings{
      .buffer_size = 100, .relay_port = collector.port(), .verbose = false});
  Child daemon = run.start();
  ASSERT_TRUE(collector.wait_for_connections(1));

  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      std::string name = "slow-" + std::to_string(c);
      auto client = admitted(run, name);
      if (!client) return void(failures[c] = "not admitted");
      // Every frame is sent before any acknowledgement is read.
      std::thread sender([&] {
        std::uint32_t number = 0;
        for (int f = 0; f < kFrames; ++f) {
          ClientMessages frame;
          for (int r = 0; r < kPerFrame; ++r) {
            ++number;
            tally::ClientPayload payload = tally::test::numbered_payload(name, number);
            payload.DI2 = std::string(360, 'p');  // about 440 bytes a record
            frame.push_back(ClientMessage{number, number, std::move(payload)});
          }
          if (!client->send_messages(frame)) return;
        }
      });
      auto acks = client->read_acks(static_cast<std::size_t>(kFrames) * kPerFrame);
      sender.join();
      if (!acks) return void(failures[c] = "acknowledgements missing");
      for (const auto& ack : *acks) {
        if (!ack.success) return void(failures[c] = "a record was refused");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << c;

  const std::size_t expected = static_cast<std::size_t>(kClients) * kFrames * kPerFrame;
  collector.set_read_pause(0ms);
  ASSERT_TRUE(mfx::test::eventually([&] { return collector.line_count() >= expected; }, 60s))
      << collector.line_count() << " of " << expected << " records arrived";
  std::map<std::string, std::uint32_t> last;
  std::size_t delivered = 0;
  for (const auto& record : collector.records()) {
    auto tag = tally::test::tag_of(record);
    ASSERT_TRUE(tag.has_value()) << record.substr(0, 80);
    ASSERT_EQ(tag->number, last[tag->client] + 1) << tag->client;
    last[tag->client] = tag->number;
    ++delivered;
  }
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(tally::test::count(run.log(), "Queue overflow, removing element"), 0);
  tally::test::stop_daemon(daemon);
}

// Frames of about 3.5 MiB holding tiny records from several clients at once, then many
// clients that each announce a 4 MiB frame and send only part of it: every record is
// acknowledged and delivered, a well-behaved client is served all the while, and the
// peak stays within the budget.
TEST(MemoryBudgetTest, LargeFramesOfTinyRecordsAndHalfSentFramesStayWithinTheBudget) {
  constexpr int kBigClients = kSlow ? 2 : 6;
  constexpr std::uint32_t kTinyRecords = kSlow ? 10000 : 60000;
  constexpr int kHalfSent = kSlow ? 20 : 100;
  LoopbackCollector collector;
  DaemonRun run(DaemonRun::Settings{
      .buffer_size = 1000, .relay_port = collector.port(), .verbose = false});
  Child daemon = start_like_the_handset(run);
  ASSERT_TRUE(collector.wait_for_connections(1));
  ASSERT_TRUE(served(run, "baseline"));
  ASSERT_TRUE(collector.wait_for_records(1));
  const std::size_t baseline = status_bytes(daemon.pid(), "VmHWM:");
  ASSERT_GT(baseline, 0u);

  std::vector<std::string> failures(kBigClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kBigClients; ++c) {
    threads.emplace_back([&, c] {
      auto client = admitted(run, "tiny-" + std::to_string(c));
      if (!client) return void(failures[c] = "not admitted");
      std::string json = "[";
      for (std::uint32_t n = 1; n <= kTinyRecords; ++n) {
        if (n > 1) json += ',';
        json += R"({"timestamp":1,"seq_number":)" + std::to_string(n) + R"(,"payload":{"Name":"x"}})";
      }
      json += ']';
      if (!client->send_frame(tally::Frame::from_text(json))) return void(failures[c] = "send");
      auto acks = client->read_acks(kTinyRecords);
      if (!acks) return void(failures[c] = "acknowledgements missing");
      for (const auto& ack : *acks) {
        if (!ack.success) return void(failures[c] = "a record was refused");
      }
    });
  }
  std::atomic<bool> tiny_done{false};
  std::atomic<int> served_meanwhile{0};
  std::thread bystander([&] {
    for (int i = 0; !tiny_done; ++i) {
      if (served(run, "bystander-" + std::to_string(i))) ++served_meanwhile;
    }
  });
  for (auto& t : threads) t.join();
  tiny_done = true;
  bystander.join();
  for (int c = 0; c < kBigClients; ++c) EXPECT_EQ(failures[c], "") << c;
  EXPECT_GT(served_meanwhile.load(), 0);
  const std::size_t tiny_total = static_cast<std::size_t>(kBigClients) * kTinyRecords;
  EXPECT_TRUE(mfx::test::eventually(
      [&] { return collector.line_count() >= tiny_total + 1 + served_meanwhile; }, 60s))
      << collector.line_count();

  // Half-sent frames: each client announces 4 MiB and sends 1 MiB as far as the daemon
  // takes it, without waiting.
  std::vector<TestClient> half_sent;
  const std::string header = {1, 0, 0x40, 0, 0};  // type 1, 4 MiB, big-endian
  const std::string part(1 * kMiB, ' ');
  for (int c = 0; c < kHalfSent; ++c) {
    auto client = admitted(run, "half-" + std::to_string(c));
    ASSERT_TRUE(client.has_value()) << c;
    std::string bytes = header + "[" + part;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(client->fd().get(), bytes.data() + sent, bytes.size() - sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    half_sent.push_back(std::move(*client));
  }
  std::this_thread::sleep_for(kSlow ? 3s : 1s);
  EXPECT_TRUE(served(run, "bystander-last"));

  const std::size_t peak = status_bytes(daemon.pid(), "VmHWM:");
  const std::size_t connections = static_cast<std::size_t>(kBigClients + kHalfSent + 2);
  const std::size_t allowed = kSharedBudgets + connections * kPerConnection;
  std::printf("tiny records and half-sent frames: peak %zu -> %zu KiB (+%zu KiB), budget %zu KiB\n",
              baseline / kKiB, peak / kKiB, (peak - baseline) / kKiB, allowed / kKiB);
  if (kCheckPeak) {
    EXPECT_LE(peak - baseline, allowed);
  }
  half_sent.clear();
  tally::test::stop_daemon(daemon);
}

// A collector that floods filters to a client that does not read: the daemon keeps
// only the newest filter waiting for that client, so its memory does not follow the
// number of filters, and the client, once it reads, ends with the newest filter.
TEST(MemoryBudgetTest, AFilterFloodToAClientThatDoesNotReadCostsNothingPerFilter) {
  constexpr int kFilters = kSlow ? 8000 : 20000;
  LoopbackCollector collector;
  DaemonRun run(DaemonRun::Settings{.relay_port = collector.port(), .verbose = false});
  Child daemon = run.start();
  ASSERT_TRUE(collector.wait_for_connections(1));
  auto quiet = admitted(run, "quiet");
  ASSERT_TRUE(quiet.has_value());

  auto flood = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      std::string n = std::to_string(i);
      ASSERT_TRUE(collector.send("{\"NC\":" + n + ",\"ND\":" + n + ",\"NE\":" + n + "}\n"));
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  };
  // The first part fills the client's socket; what follows can only wait in the daemon.
  flood(1, kFilters);
  std::this_thread::sleep_for(500ms);
  const std::size_t after_first = status_bytes(daemon.pid(), "VmRSS:");
  flood(kFilters + 1, kFilters);
  std::this_thread::sleep_for(500ms);
  const std::size_t after_second = status_bytes(daemon.pid(), "VmRSS:");
  std::printf("filter flood: %zu KiB after %d filters, %zu KiB after %d\n", after_first / kKiB,
              kFilters, after_second / kKiB, 2 * kFilters);
  if (kCheckMemory) {
    // Filters piling up in the client's channel would cost about 100 bytes each.
    EXPECT_LE(after_second, after_first + 256 * kKiB);
  }

  // A last filter on its own; the client then reads everything and ends with it.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(collector.send("{\"NC\":1,\"ND\":2,\"NE\":3}\n"));
  quiet->set_receive_timeout(3s);
  std::optional<tally::FilterFrame> newest;
  while (auto filter = quiet->read_filter()) newest = filter;
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(*newest, (tally::FilterFrame{1, 2, 3}));
  tally::test::stop_daemon(daemon);
}

}  // namespace
