// The daemon through a handset's life, seen from its clients: connections that come
// and go leave nothing behind, a stop and continue of the daemon drops nobody, and a
// frame may arrive in pieces further apart than the receive timeout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/frame.h"
#include "daemon_fixture.h"
#include "process.h"
#include "test_client.h"

// Connections of the churn test: 1,000 on the host; 300 where every instruction is
// slowed down (sanitizers, qemu-arm), which still passes the 64-descriptor limit
// several times over.
#ifndef TALLY_CHURN_CONNECTIONS
#define TALLY_CHURN_CONNECTIONS 1000
#endif

namespace tally {
namespace {

using namespace std::chrono_literals;
using mfx::test::eventually;
using mfx::test::open_descriptors;
using test::DaemonRun;
using test::LoopbackCollector;
using test::TestClient;

constexpr int kChurnConnections = TALLY_CHURN_CONNECTIONS;
constexpr int kChurnThreads = 8;

// A client admitted under `source`, with a deadline on every read.
std::optional<TestClient> admitted(const DaemonRun& run, const std::string& source) {
  auto c = TestClient::connect(run.socket_path(), 60s);
  if (!c) return std::nullopt;
  c->set_receive_timeout(30s);
  if (!c->identify(source)) return std::nullopt;
  return c;
}

// One record from `source`, acknowledged as accepted; empty or what went wrong.
std::string send_one(TestClient& c, const std::string& source, std::uint32_t number) {
  if (!c.send_messages({ClientMessage{number, 1, test::numbered_payload(source, number)}}))
    return "send failed";
  auto acks = c.read_acks(1);
  if (!acks) return "no acknowledgement";
  if (!(*acks)[0].success) return "refused";
  return "";
}

TEST(ConnectionLife, ChurnLeavesNoDescriptorsThreadsOrEntriesBehind) {
  LoopbackCollector collector;
  DaemonRun run(
      DaemonRun::Settings{.buffer_size = 100000, .relay_port = collector.port(), .verbose = false});
  auto daemon = run.start();
  ASSERT_TRUE(collector.wait_for_connections(1, 60s));
  // With every closed connection's descriptors kept, the daemon would stop accepting
  // after about 60 connections.
  rlimit files{64, 64};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &files, nullptr), 0);

  {  // One cycle first: whatever the daemon sets up once is in the baseline.
    auto c = admitted(run, "warm-up");
    ASSERT_TRUE(c);
    ASSERT_EQ(send_one(*c, "warm-up", 0), "");
  }
  ASSERT_TRUE(collector.wait_for_records(1, 60s));
  int descriptors = 0, baseline_threads = 0;
  // Quiet when two readings 200 ms apart agree and the warm-up's threads have gone.
  ASSERT_TRUE(eventually(
      [&] {
        int d = open_descriptors(daemon.pid()),
            t = mfx::test::proc_status(daemon.pid(), "Threads:");
        std::this_thread::sleep_for(200ms);
        bool settled = d == open_descriptors(daemon.pid()) &&
                       t == mfx::test::proc_status(daemon.pid(), "Threads:") &&
                       run.wait_for_prefix("Lock try_read_frame unexpected error", 1, 0ms);
        descriptors = d;
        baseline_threads = t;
        return settled;
      },
      30s));

  std::vector<std::string> failures(kChurnThreads);
  std::vector<std::thread> workers;
  for (int w = 0; w < kChurnThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int i = w; i < kChurnConnections && failures[w].empty(); i += kChurnThreads) {
        std::string source = "churn-" + std::to_string(i);
        auto c = admitted(run, source);
        if (!c) {
          failures[w] = source + ": not admitted";
          break;
        }
        std::string failed = send_one(*c, source, static_cast<std::uint32_t>(i));
        if (!failed.empty()) failures[w] = source + ": " + failed;
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const std::string& failure : failures) ASSERT_EQ(failure, "");

  // Every acknowledged record reached the collector.
  const std::size_t expected = static_cast<std::size_t>(kChurnConnections) + 1;
  ASSERT_TRUE(collector.wait_for_records(expected, 60s)) << collector.records().size();
  std::vector<bool> seen(static_cast<std::size_t>(kChurnConnections), false);
  for (const std::string& record : collector.records()) {
    auto tag = test::tag_of(record);
    ASSERT_TRUE(tag) << record;
    if (tag->client.starts_with("churn-")) seen[tag->number] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);

  // Descriptors and threads back at the baseline once the last connections have ended.
  EXPECT_TRUE(eventually(
      [&] {
        return open_descriptors(daemon.pid()) == descriptors &&
               mfx::test::proc_status(daemon.pid(), "Threads:") == baseline_threads;
      },
      30s))
      << "descriptors " << open_descriptors(daemon.pid()) << " (baseline " << descriptors
      << "), threads " << mfx::test::proc_status(daemon.pid(), "Threads:") << " (baseline "
      << baseline_threads << ")";

  // A new client is served, and a new filter reaches it and no one else.
  auto fresh = admitted(run, "fresh");
  ASSERT_TRUE(fresh);
  ASSERT_EQ(send_one(*fresh, "fresh", 1), "");
  ASSERT_TRUE(collector.send("{\"NC\":1,\"ND\":2,\"NE\":3}\n"));
  EXPECT_EQ(fresh->read_filter(), (FilterFrame{1, 2, 3}));
  EXPECT_TRUE(run.wait_for_prefix("Updated filter: "));
  EXPECT_EQ(test::count_prefix(run.log(), "About to send filter to RIL: "), 1);
  test::stop_daemon(daemon);
  EXPECT_EQ(daemon.stderr_text().find("Failed to send message"), std::string::npos)
      << daemon.stderr_text();
}

TEST(ConnectionLife, StopAndContinueDropsNobody) {
  LoopbackCollector collector;
  DaemonRun run(
      DaemonRun::Settings{.buffer_size = 100, .relay_port = collector.port(), .verbose = false});
  auto daemon = run.start();
  ASSERT_TRUE(collector.wait_for_connections(1, 60s));
  std::vector<TestClient> clients;
  for (int i = 0; i < 4; ++i) {
    auto c = admitted(run, "paused-" + std::to_string(i));
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(*c));
  }
  for (int round = 0; round < 3; ++round) {
    daemon.signal(SIGSTOP);
    std::this_thread::sleep_for(300ms);
    daemon.signal(SIGCONT);
    std::this_thread::sleep_for(300ms);
  }
  for (int i = 0; i < 4; ++i) {
    std::string source = "paused-" + std::to_string(i);
    EXPECT_EQ(send_one(clients[static_cast<std::size_t>(i)], source, static_cast<std::uint32_t>(i)),
              "")
        << source;
  }
  EXPECT_TRUE(collector.wait_for_records(4, 60s));
  EXPECT_EQ(test::count_prefix(run.log(), "Lock try_read_frame unexpected error"), 0);
  test::stop_daemon(daemon);
}

// A descheduled writer: the frame stops after its type byte and after its length,
// each time for longer than the daemon's one-second receive timeout.
TEST(ConnectionLife, FrameInPiecesAcrossReceiveTimeouts) {
  LoopbackCollector collector;
  DaemonRun run(
      DaemonRun::Settings{.buffer_size = 100, .relay_port = collector.port(), .verbose = false});
  auto daemon = run.start();
  ASSERT_TRUE(collector.wait_for_connections(1, 60s));
  auto c = admitted(run, "slow");
  ASSERT_TRUE(c);
  std::string payload =
      write_json(ClientMessages{ClientMessage{7, 1, test::numbered_payload("slow", 7)}});
  const auto header = frame_header(payload.size());
  const std::string pieces[] = {std::string(header.data(), 1), std::string(header.data() + 1, 4),
                                payload};
  for (std::size_t i = 0; i < std::size(pieces); ++i) {
    if (i > 0) std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(::send(c->fd().get(), pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(pieces[i].size()));
  }
  auto acks = c->read_acks(1);
  ASSERT_TRUE(acks);
  EXPECT_EQ((*acks)[0], (MessageAck{true, 1, std::nullopt}));
  ASSERT_TRUE(collector.wait_for_records(1, 60s));
  auto tag = test::tag_of(collector.records()[0]);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->client, "slow");
  EXPECT_EQ(tag->number, 7u);
  test::stop_daemon(daemon);
}

}  // namespace
}  // namespace tally
