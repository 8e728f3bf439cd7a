// The daemon's memory on the way to the collector: large records relayed side by
// side, and a collector that stops reading while clients go on sending.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "daemon_fixture.h"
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

constexpr std::size_t kMiB = 1024 * 1024;

// A "VmHWM:" or "VmRSS:" figure of /proc/<pid>/status, in bytes; 0 if unreadable.
std::size_t status_bytes(pid_t pid, const std::string& key) {
  long kib = mfx::test::proc_status(pid, key);
  return kib > 0 ? static_cast<std::size_t>(kib) * 1024 : 0;
}

// The sanitizers' allocators keep freed memory in quarantine, so their resident
// figures say nothing about the daemon's own: they are printed, not checked.
#if defined(TALLY_MEMORY_FIGURES_ONLY)
constexpr bool kCheckMemory = false;
#else
constexpr bool kCheckMemory = true;
#endif

ClientMessages one_record(const std::string& client, std::uint32_t number, std::size_t text_bytes) {
  tally::ClientPayload payload = tally::test::numbered_payload(client, number);
  if (text_bytes > 0) payload.DI2 = std::string(text_bytes, 'm');
  return {ClientMessage{1700000000000ull + number, number, std::move(payload)}};
}

std::optional<TestClient> admitted(const DaemonRun& run, const std::string& source) {
  auto client = TestClient::connect(run.socket_path());
  if (!client || !client->identify(source)) return std::nullopt;
  return client;
}

TEST(RelayMemoryTest, EightLargeRecordsAtOnceRaisePeakMemoryByAtMostFourTimesTheirSize) {
  constexpr int kClients = 8;
  constexpr std::size_t kText = 2 * kMiB;
  LoopbackCollector collector;
  DaemonRun run(DaemonRun::Settings{.relay_port = collector.port(), .verbose = false});
  // 64-bit glibc raises its mmap threshold (up to 32 MiB) each time a large mapped
  // block is freed, so later 2 MiB blocks come from per-thread arenas and stay resident
  // after use: 3.4 to 4.0 times here against 1.8 to 2.4 with a fixed threshold. On the
  // 32-bit handset, as with 32-bit glibc (threshold capped at 512 KiB), blocks this
  // large go back to the system when freed; the daemon under test gets that behaviour.
  ASSERT_EQ(setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072", 1), 0);
  Child daemon = run.start();
  ASSERT_EQ(unsetenv("GLIBC_TUNABLES"), 0);
  ASSERT_TRUE(collector.wait_for_connections(1));

  // Every connection thread, filter thread and allocator arena exists before the
  // baseline is taken: each client has had one small record relayed.
  std::vector<TestClient> clients;
  for (int i = 0; i < kClients; ++i) {
    auto client = admitted(run, "big-" + std::to_string(i));
    ASSERT_TRUE(client.has_value()) << i;
    ASSERT_TRUE(client->send_messages(one_record("big-" + std::to_string(i), 1, 0)));
    ASSERT_TRUE(client->read_acks(1).has_value()) << i;
    clients.push_back(std::move(*client));
  }
  ASSERT_TRUE(collector.wait_for_records(kClients));
  std::size_t baseline = status_bytes(daemon.pid(), "VmHWM:");
  ASSERT_GT(baseline, 0u);

  std::vector<tally::Frame> frames;
  std::size_t in_flight = 0;
  for (int i = 0; i < kClients; ++i) {
    frames.push_back(tally::Frame::from_json(one_record("big-" + std::to_string(i), 2, kText)));
    in_flight += frames.back().payload.size();
  }
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      auto& client = clients[static_cast<std::size_t>(i)];
      if (!client.send_frame(std::move(frames[static_cast<std::size_t>(i)]))) {
        failures[static_cast<std::size_t>(i)] = "send failed";
      } else if (!client.read_acks(1)) {
        failures[static_cast<std::size_t>(i)] = "no acknowledgement";
      }
    });
  }
  for (auto& sender : senders) sender.join();
  for (int i = 0; i < kClients; ++i) ASSERT_EQ(failures[static_cast<std::size_t>(i)], "") << i;
  ASSERT_TRUE(collector.wait_for_records(2 * kClients, 60s));

  std::size_t peak = status_bytes(daemon.pid(), "VmHWM:");
  std::size_t growth = peak > baseline ? peak - baseline : 0;
  std::printf("large records: %zu MiB in flight, peak memory %zu -> %zu KiB, growth %.2f times\n",
              in_flight / kMiB, baseline / 1024, peak / 1024,
              static_cast<double>(growth) / static_cast<double>(in_flight));
  auto records = collector.records();
  std::size_t large = 0;
  for (const auto& record : records) large += record.size() > kText ? 1 : 0;
  EXPECT_EQ(large, static_cast<std::size_t>(kClients));
  // Per record: the frame buffer, the reader's in-place copy and the record itself
  // while a frame is read; the record, the writer's buffer and the rendered text while
  // it is queued.
  if (kCheckMemory) {
    EXPECT_LE(growth, 4 * in_flight);
  }
  tally::test::stop_daemon(daemon);
}

// Records sent while the collector reads nothing: the daemon takes them all, keeps the
// newest `buffer_size` and drops the rest with the overflow lines; when the collector
// reads again it gets whole records, in order, ending with the newest ones.
TEST(RelayMemoryTest, AStalledCollectorKeepsMemoryBoundedAndThenGetsTheNewestRecordsWhole) {
  constexpr std::uint32_t kCapacity = 20;
#if defined(TALLY_MEMORY_FIGURES_ONLY)
  constexpr std::uint32_t kBatches = 40;
#elif defined(TALLY_SLOW_TARGET)
  // Well past what the queue's channel holds by design (4 MiB), as on the host.
  constexpr std::uint32_t kBatches = 120;
#else
  constexpr std::uint32_t kBatches = 200;
#endif
  constexpr std::uint32_t kBatchSize = 50;
  constexpr std::size_t kText = 2000;
  constexpr std::uint32_t kRecords = kBatches * kBatchSize;

  LoopbackCollector collector;
  DaemonRun run(DaemonRun::Settings{
      .buffer_size = kCapacity, .relay_port = collector.port(), .verbose = false});
  Child daemon = run.start();
  ASSERT_TRUE(collector.wait_for_connections(1));
  auto client = admitted(run, "stalled");
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->send_messages(one_record("warm-up", 1, kText)));
  ASSERT_TRUE(client->read_acks(1).has_value());
  ASSERT_TRUE(collector.wait_for_records(1));
  std::size_t baseline = status_bytes(daemon.pid(), "VmHWM:");
  ASSERT_GT(baseline, 0u);

  collector.set_reading(false);
  std::size_t sent_bytes = 0;
  for (std::uint32_t b = 0; b < kBatches; ++b) {
    ClientMessages messages;
    for (std::uint32_t n = b * kBatchSize + 1; n <= (b + 1) * kBatchSize; ++n) {
      ClientMessages one = one_record("stalled", n, kText);
      messages.push_back(std::move(one.front()));
    }
    tally::Frame frame = tally::Frame::from_json(messages);
    sent_bytes += frame.payload.size();
    ASSERT_TRUE(client->send_frame(std::move(frame))) << b;
    ASSERT_TRUE(client->read_acks(kBatchSize).has_value()) << b;
  }
  // The queue manager takes records from its channel again (and queues them under the
  // overflow rule) once the collector has taken no byte for the I/O timeout; it is
  // done with the channel once its overflow lines stop growing.
  std::this_thread::sleep_for(tally::kCollectorIoTimeout + 500ms);
  int overflows = -1;
  for (int quiet = 0; quiet < 4;) {
    std::this_thread::sleep_for(250ms);
    int now = tally::test::count(run.log(), "Queue overflow, removing element");
    quiet = now == overflows ? quiet + 1 : 0;
    overflows = now;
  }
  std::size_t peak = status_bytes(daemon.pid(), "VmHWM:");
  std::size_t growth = peak > baseline ? peak - baseline : 0;
  std::printf(
      "stalled collector: %zu KiB sent, peak memory %zu -> %zu KiB (+%zu KiB), "
      "%d overflow lines\n",
      sent_bytes / 1024, baseline / 1024, peak / 1024, growth / 1024, overflows);
  EXPECT_GT(overflows, 0);
  EXPECT_GE(tally::test::count(
                run.log(), "Adding element to queue, size is now " + std::to_string(kCapacity - 1)),
            1);
  // What the daemon holds is about kCapacity records and its collector connection's
  // send buffer (under 1 MiB); messages piling up in its channel would take more than
  // everything sent.
  if (kCheckMemory) {
    EXPECT_LE(growth, sent_bytes / 2);
  }

  collector.set_reading(true);
  ASSERT_TRUE(mfx::test::eventually(
      [&] {
        auto records = collector.records();
        auto tag = records.empty() ? std::nullopt : tally::test::tag_of(records.back());
        return tag && tag->number == kRecords;
      },
      30s))
      << "the newest record did not arrive";
  std::vector<std::uint32_t> numbers;
  for (const auto& record : collector.records()) {
    auto tag = tally::test::tag_of(record);
    ASSERT_TRUE(tag.has_value()) << "not a whole record: " << record.substr(0, 80);
    if (tag->client == "stalled") numbers.push_back(tag->number);
  }
  ASSERT_GE(numbers.size(), kCapacity);
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    EXPECT_LT(numbers[i - 1], numbers[i]) << "at " << i;
  }
  // The queue kept the newest kCapacity records.
  for (std::uint32_t k = 0; k < kCapacity; ++k) {
    EXPECT_EQ(numbers[numbers.size() - 1 - k], kRecords - k);
  }
  EXPECT_LT(numbers.size(), kRecords / 2);  // most were dropped, not held
  tally::test::stop_daemon(daemon);
}

}  // namespace
