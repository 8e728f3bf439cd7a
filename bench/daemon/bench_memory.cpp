// Peak resident memory (VmHWM) of tally_daemon in five cases that outside input
// controls, a fresh daemon each, with what it acknowledged, delivered and dropped:
//   tiny_frames     6 clients, one frame of about 3.5 MiB of tiny records each
//   half_sent       200 clients announcing a 4 MiB frame and sending 1 MiB of it
//   slow_collector  32 clients pipelining 10 frames of 200 records of about 440 bytes
//                   to a collector that reads 64 KiB every 10 ms
//   e2e_64x100      64 clients sending frames of 100 records for 3 s
//   filter_flood    40,000 filters to a client that does not read (resident growth)
// $TALLY_DAEMON picks another daemon build, for before-and-after figures.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "raw_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tally::UniqueFd;
using namespace tally::bench;

// The directory holds the config, socket and log, and stop() removes it.
struct Daemon {
  pid_t pid = -1;
  std::string dir;
  std::string socket_path() const { return dir + "/tally.sock"; }
  std::string log_path() const { return dir + "/logcat"; }
};

// buffer_size is 1000 here; the probe waits up to 10 s for the socket and is closed on return, so
// each case starts against a listening daemon.
Daemon start_daemon(std::uint16_t relay_port) {
  char pattern[] = "/tmp/bench-memory-XXXXXX";
  Daemon daemon;
  daemon.dir = mkdtemp(pattern) ? pattern : "/tmp";
  std::ofstream(daemon.dir + "/config.json")
      << "{\"socket_path\":\"" << daemon.socket_path()
      << "\",\"mqtt_host\":\"localhost\",\"buffer_size\":1000,\"relay_port\":" << relay_port
      << ",\"verbose\":false}";
  // Large blocks go back to the system when freed, as with the handset's allocator.
  daemon.pid = spawn({daemon_path(), daemon.dir + "/config.json"},
                     {"LOGCAT_FILE=" + daemon.log_path(),
                      "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"});
  UniqueFd probe = connect_unix(daemon.socket_path(), 10s);
  return daemon;
}

// The scratch directory, log included, is removed here, so anything read from the log must come
// before stop().
void stop(Daemon& daemon) {
  kill(daemon.pid, SIGKILL);
  waitpid(daemon.pid, nullptr, 0);
  std::string command = "rm -rf '" + daemon.dir + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", daemon.dir.c_str());
}

// Each log line counts at most once, however often it contains the text.
int log_count(const Daemon& daemon, const std::string& text) {
  std::ifstream in(daemon.log_path());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(text) != std::string::npos;
  return n;
}

// The 60 s receive timeout bounds any read_acks waiting for acknowledgements that never come; a
// failed identify returns an empty descriptor.
UniqueFd client(const Daemon& daemon, const std::string& source) {
  UniqueFd fd = connect_unix(daemon.socket_path(), 10s);
  timeval timeout{60, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!fd || !identify(fd.get(), source)) return UniqueFd();
  return fd;
}

// Reads `count` frames and counts the positive acknowledgements among them.
std::uint64_t read_acks(int fd, std::uint64_t count) {
  std::string payload;
  std::uint64_t positive = 0;
  for (std::uint64_t i = 0; i < count && read_frame(fd, payload); ++i) {
    positive += payload.find("\"success\":true") != std::string::npos;
  }
  return positive;
}

// Polls every 20 ms and returns false once the timeout has passed; the callers here ignore the
// result.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Result {
  long peak_kib = 0;
  // sent counts records or filters written, acked positive acknowledgements, delivered what the
  // collector received.
  std::uint64_t sent = 0, acked = 0, delivered = 0;
  int overflow_lines = 0;
  std::string extra;
};

void print(const char* name, const Result& r) {
  std::printf("%-15s peak %8ld KiB  sent %8llu  acked %8llu  delivered %8llu  overflow %6d  %s\n",
              name, r.peak_kib, static_cast<unsigned long long>(r.sent),
              static_cast<unsigned long long>(r.acked), static_cast<unsigned long long>(r.delivered),
              r.overflow_lines, r.extra.c_str());
  std::fflush(stdout);
}

// About 440 bytes, 360 of them the DI2 filler; seq fills timestamp, seq_number and LI1, and the
// client index goes into DI1.
std::string record_json(std::uint64_t seq, int client) {
  std::string text(360, 'p');
  return "{\"timestamp\":" + std::to_string(seq) + ",\"seq_number\":" + std::to_string(seq) +
         ",\"payload\":{\"Name\":\"radio.signal\",\"DI1\":\"client-" + std::to_string(client) +
         "\",\"DI2\":\"" + text + "\",\"LI1\":" + std::to_string(seq) + ",\"RI6\":40}}";
}

// Waits until the collector has every acknowledged record (or a minute), then takes
// the daemon's figures and stops it.
Result finish(Daemon& daemon, const DrainingCollector& collector, Result r) {
  // If fewer records than were acknowledged ever reach the collector, this waits the full minute.
  wait_for([&] { return collector.records() >= r.acked; }, 60s);
  r.delivered = collector.records();
  // Peak and log are read while the process and its directory still exist, before stop().
  r.peak_kib = proc_status(daemon.pid, "VmHWM:");
  r.overflow_lines = log_count(daemon, "Queue overflow, removing element");
  stop(daemon);
  return r;
}

// Runs `clients` threads of `body(index, fd)` and adds up what they return.
std::uint64_t run_clients(const Daemon& daemon, int clients, const std::string& tag,
                          const std::function<std::uint64_t(int, int)>& body) {
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      UniqueFd fd = client(daemon, tag + "-" + std::to_string(c));
      if (fd) total += body(c, fd.get());
    });
  }
  for (auto& t : threads) t.join();
  return total.load();
}

Result tiny_frames() {
  // 60,000 records of about 60 bytes make one frame of about 3.5 MiB, shared by every client.
  constexpr int kClients = 6;
  constexpr std::uint64_t kRecords = 60000;
  DrainingCollector collector;
  Daemon daemon = start_daemon(collector.port());
  std::string json = "[";
  for (std::uint64_t n = 1; n <= kRecords; ++n) {
    if (n > 1) json += ',';
    json += "{\"timestamp\":1,\"seq_number\":" + std::to_string(n) + ",\"payload\":{\"Name\":\"x\"}}";
  }
  json += ']';
  const std::string frame = frame_of(json);
  Result r;
  // 6 × 60,000 = 360,000 records.
  r.sent = kClients * kRecords;
  // Each client writes its whole frame before reading any acknowledgement.
  r.acked = run_clients(daemon, kClients, "tiny", [&](int, int fd) -> std::uint64_t {
    return write_all(fd, frame) ? read_acks(fd, kRecords) : 0;
  });
  r.extra = "frame " + std::to_string(frame.size() / 1024) + " KiB";
  return finish(daemon, collector, r);
}

Result half_sent() {
  constexpr int kClients = 200;
  DrainingCollector collector;
  Daemon daemon = start_daemon(collector.port());
  // Header bytes, then "[" and 1 MiB of spaces: the daemon gets a quarter of each announced frame
  // and waits for the rest.
  const std::string bytes = std::string{1, 0, 0x40, 0, 0} + "[" + std::string(1 << 20, ' ');
  // Each client writes for up to 3 s, as far as the daemon takes its bytes.
  std::vector<UniqueFd> held(kClients);
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::thread> senders;
  for (int c = 0; c < kClients; ++c) {
    held[c] = client(daemon, "half-" + std::to_string(c));
    if (!held[c]) continue;
    senders.emplace_back([&, fd = held[c].get()] {
      timeval timeout{3, 0};
      // The 3 s send timeout ends a send the daemon stops draining; a failed or zero send ends
      // that client's writing.
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      // Bytes accepted by the sockets, summed over clients; the >> 20 below turns them into MiB.
      taken += sent;
    });
  }
  for (auto& t : senders) t.join();
  // Peak is read while all 200 partial frames are still held open.
  std::this_thread::sleep_for(2s);
  Result r;
  r.peak_kib = proc_status(daemon.pid, "VmHWM:");
  // Served meanwhile: one small record from a new client.
  UniqueFd bystander = client(daemon, "bystander");
  r.sent = 1;
  r.acked = bystander && write_all(bystander.get(), frame_of("[" + record_json(1, 0) + "]"))
                ? read_acks(bystander.get(), 1)
                : 0;
  r.extra = "clients wrote " + std::to_string(taken >> 20) + " MiB into their sockets";
  // The half-sent connections close before the daemon is killed.
  held.clear();
  stop(daemon);
  return r;
}

Result slow_collector() {
  constexpr int kClients = 32, kFrames = 10, kPerFrame = 200;
  DrainingCollector collector(10ms);
  Daemon daemon = start_daemon(collector.port());
  Result r;
  // 32 × 10 × 200 = 64,000 records.
  r.sent = std::uint64_t{kClients} * kFrames * kPerFrame;
  r.acked = run_clients(daemon, kClients, "slow", [&](int c, int fd) -> std::uint64_t {
    // A second thread writes all ten frames without waiting, so up to 2,000 records per client are
    // in flight while this thread reads acknowledgements; it captures fd and c by reference, hence
    // the join before returning.
    std::thread sender([&] {
      std::uint64_t seq = 0;
      for (int f = 0; f < kFrames; ++f) {
        std::string json = "[";
        for (int i = 0; i < kPerFrame; ++i) json += (i ? "," : "") + record_json(++seq, c);
        if (!write_all(fd, frame_of(json + "]"))) return;
      }
    });
    std::uint64_t acked = read_acks(fd, std::uint64_t{kFrames} * kPerFrame);
    sender.join();
    return acked;
  });
  return finish(daemon, collector, r);
}

Result e2e_64x100() {
  constexpr int kClients = 64, kPerFrame = 100;
  DrainingCollector collector;
  Daemon daemon = start_daemon(collector.port());
  // The timer flag is checked only between frames, so each client finishes its current frame's
  // acknowledgements.
  std::atomic<bool> stopping{false};
  std::thread timer([&] {
    std::this_thread::sleep_for(3s);
    stopping = true;
  });
  Result r;
  r.acked = run_clients(daemon, kClients, "e2e", [&](int c, int fd) -> std::uint64_t {
    std::uint64_t seq = 0, acked = 0;
    while (!stopping) {
      std::string json = "[";
      for (int i = 0; i < kPerFrame; ++i) json += (i ? "," : "") + record_json(++seq, c);
      if (!write_all(fd, frame_of(json + "]"))) break;
      acked += read_acks(fd, kPerFrame);
    }
    return acked;
  });
  timer.join();
  // Sends are not counted separately; only acknowledged records are reported as sent.
  r.sent = r.acked;
  return finish(daemon, collector, r);
}

Result filter_flood() {
  constexpr int kFilters = 40000;
  DrainingCollector collector;
  Daemon daemon = start_daemon(collector.port());
  // Retries an empty send every 20 ms until it succeeds or 10 s pass, so no filter is sent before
  // the collector can send.
  wait_for([&] { return collector.send(""); }, 10s);
  UniqueFd quiet = client(daemon, "quiet");
  long before = proc_status(daemon.pid, "VmRSS:");
  for (int i = 1; i <= kFilters; ++i) {
    std::string n = std::to_string(i);
    // 40,000 filters with rising numbers; the 1 ms pause every 64 adds 625 pauses.
    collector.send("{\"NC\":" + n + ",\"ND\":" + n + ",\"NE\":" + n + "}\n");
    if (i % 64 == 0) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(1s);
  Result r;
  r.sent = kFilters;
  // Taken after a 1 s settle, while the quiet client has still read nothing.
  long after = proc_status(daemon.pid, "VmRSS:");
  r.peak_kib = proc_status(daemon.pid, "VmHWM:");
  std::this_thread::sleep_for(200ms);
  // A final filter of 1, 2, 3 is sent, then frames are read with a 2 s timeout until one fails, so
  // last shows which filter arrived last.
  collector.send("{\"NC\":1,\"ND\":2,\"NE\":3}\n");
  timeval timeout{2, 0};
  setsockopt(quiet.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string payload, last;
  std::uint64_t frames = 0;
  while (read_frame(quiet.get(), payload)) {
    last = payload;
    ++frames;
  }
  r.delivered = frames;
  r.extra = "resident +" + std::to_string(after - before) + " KiB over the flood; the client read " +
            std::to_string(frames) + " filters, the last " + last;
  stop(daemon);
  return r;
}

struct Case {
  const char* name;
  // Each case starts and stops its own daemon and collector.
  Result (*run)();
};
constexpr Case kCases[] = {{"tiny_frames", tiny_frames},
                           {"half_sent", half_sent},
                           {"slow_collector", slow_collector},
                           {"e2e_64x100", e2e_64x100},
                           {"filter_flood", filter_flood}};

// Returns status so main can return its result directly.
int usage(FILE* out, int status) {
  std::fprintf(out, "usage: bench_memory [CASE...]\ncases:");
  for (const auto& c : kCases) std::fprintf(out, " %s", c.name);
  std::fprintf(out, "\n$TALLY_DAEMON runs another daemon build.\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const Case*> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return usage(stdout, 0);
    const Case* found = nullptr;
    // The last match wins; the names are distinct, so at most one matches.
    for (const auto& c : kCases) found = std::strcmp(argv[i], c.name) == 0 ? &c : found;
    if (found == nullptr) {
      std::fprintf(stderr, "bench_memory: unknown case '%s'\n", argv[i]);
      return usage(stderr, 2);
    }
    chosen.push_back(found);
  }
  // With no names given, all five cases run in kCases order.
  if (chosen.empty()) {
    for (const auto& c : kCases) chosen.push_back(&c);
  }
  // Ignoring SIGPIPE makes a write to a closed socket fail instead of ending the run.
  signal(SIGPIPE, SIG_IGN);
  std::printf("daemon: %s\n", daemon_path().c_str());
  for (const Case* c : chosen) print(c->name, c->run());
  return 0;
}
