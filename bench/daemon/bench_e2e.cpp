// End-to-end figures of tally_daemon: records per second from N clients to a draining
// collector, daemon CPU per record, acknowledgement latency, resident memory per idle
// connection, and the floor: the same socket reads and writes done by a bare relay
// without the daemon's processing, as a ratio of CPU per record.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/io.h"
#include "daemon_harness.h"
#include "raw_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tally::UniqueFd;
using namespace tally::bench;

// Warm-up lets every client connect and reach a steady rate before the daemon's CPU clock and the
// collector's count are sampled; acknowledgements read in this phase add no latency samples or
// frame counts.
constexpr auto kWarmup = 500ms;
constexpr auto kMeasure = 2s;
constexpr int kIdleClients = 1000;
// Only run_floor uses this, sleeping it before each read so the floor gathers as much per read as
// the daemon does.
constexpr std::chrono::milliseconds kReadPause{5};  // the daemon's pause before each read

// ---------------------------------------------------------------------------
// Sockets.

UniqueFd connect_tcp(std::uint16_t port) {
  // Opens a loopback TCP connection to the collector's port and returns an empty UniqueFd if
  // connect fails, which run_floor tests with !collector.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return UniqueFd();
  return fd;
}

// ---------------------------------------------------------------------------
// Processes.

struct Process {
  // -1 means no process; stop() skips pids <= 0 and resets to -1, so stopping twice does nothing.
  pid_t pid = -1;
  // Both the daemon and the floor are reached through this one path, so measure() drives either
  // without knowing which it has.
  std::string socket_path;
};

// mkdtemp rewrites the XXXXXX of pattern in place; if it fails the socket lands directly in /tmp.
std::string scratch_dir() {
  char pattern[] = "/tmp/bench-e2e-XXXXXX";
  return mkdtemp(pattern) ? pattern : "/tmp";
}

// Returns as soon as the daemon is spawned; clients in measure() rely on connect_unix's 10 s wait
// for the socket to appear.
Process start_daemon(std::uint16_t relay_port) {
  std::string dir = scratch_dir();
  Process daemon;
  daemon.socket_path = dir + "/tally.sock";
  std::ofstream(dir + "/config.json")
      << fmt::format(R"({{"socket_path":"{}","mqtt_host":"localhost","buffer_size":100000,)"
                     R"("relay_port":{},"verbose":false}})",
                     daemon.socket_path, relay_port);
  // LOGCAT_FILE points the daemon's log into the scratch directory beside its config and socket.
  daemon.pid = spawn({daemon_path(), dir + "/config.json"}, {"LOGCAT_FILE=" + dir + "/logcat"});
  return daemon;
}

// Re-runs this binary through /proc/self/exe in --floor mode, which main routes to run_floor; the
// batch size is passed because the floor splits each frame into that many records' worth of
// writes.
Process start_floor(std::uint16_t relay_port, int batch) {
  Process floor;
  floor.socket_path = scratch_dir() + "/floor.sock";
  floor.pid = spawn({"/proc/self/exe", "--floor", floor.socket_path, std::to_string(relay_port),
                     std::to_string(batch)},
                    {});
  return floor;
}

// waitpid reaps the killed child so no zombie remains before the next run starts its own server.
void stop(Process& process) {
  if (process.pid <= 0) return;
  kill(process.pid, SIGKILL);
  waitpid(process.pid, nullptr, 0);
  process.pid = -1;
}

// CPU time of every thread of `pid`, live or ended, from the scheduler's clock of the
// process (nanoseconds; /proc's figures move in 10 ms ticks, too coarse for a few
// hundred records a second). 0 if the clock cannot be read.
double cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------
// One measured run: N clients sending frames of `batch` records.

struct Figures {
  // Records the collector received in the window, not acknowledgements counted by the clients.
  double records_per_s = 0;
  double cpu_us_per_record = 0;
  // Latency percentiles in milliseconds over every acknowledgement read while measuring.
  double p50_ms = 0;
  double p99_ms = 0;
  // Completed frames per second, averaged over connections.
  double frames_per_s_per_connection = 0;
};

// Each client thread reads the phase once per frame, so kStopping only takes effect after the
// current frame's acknowledgements have all been read.
enum Phase : int { kWarming, kMeasuring, kStopping };

// One thread per client connects, identifies as tag-index and loops over frames; the main thread
// waits until every thread has connected or given up, warms up, then brackets kMeasure with
// samples of the server's CPU clock and the collector's count.
Figures measure(const Process& server, DrainingCollector& collector, int clients, int batch,
                const std::string& tag) {
  std::atomic<int> phase{kWarming};
  std::atomic<int> ready{0};
  // One vector per client lets threads append without a lock; they are merged only after every
  // thread is joined.
  std::vector<std::vector<float>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::uint64_t> frames(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      UniqueFd fd = connect_unix(server.socket_path, 10s);
      // A failed client still counts as ready, otherwise the wait for ready == clients would never
      // end.
      if (!fd || !identify(fd.get(), fmt::format("{}-{}", tag, c))) {
        ready++;
        return;
      }
      ready++;
      auto& mine = latencies[static_cast<std::size_t>(c)];
      std::string payload, json;
      std::uint64_t seq = 0;
      // Each frame is one JSON array of batch records with rising sequence numbers, and all batch
      // acknowledgements are read before the next frame, so one frame is in flight per connection.
      while (phase.load() != kStopping) {
        json.assign(1, '[');
        for (int r = 0; r < batch; ++r) {
          if (r) json += ',';
          json += message_json(++seq, c);
        }
        json += ']';
        // Every acknowledgement of a frame is timed from this one instant, so with batch 100 a
        // frame yields 100 samples and later ones include the wait for earlier ones.
        auto sent = Clock::now();
        if (!write_all(fd.get(), frame_of(json))) return;
        // Sampled after the write, so a frame sent just before the switch to kMeasuring is not
        // counted.
        bool measuring = phase.load() == kMeasuring;
        for (int r = 0; r < batch; ++r) {
          if (!read_frame(fd.get(), payload)) return;
          if (measuring) {
            mine.push_back(std::chrono::duration<float, std::milli>(Clock::now() - sent).count());
          }
        }
        if (measuring) ++frames[static_cast<std::size_t>(c)];
      }
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(kWarmup);
  double cpu0 = cpu_seconds(server.pid);
  std::uint64_t delivered0 = collector.records();
  auto t0 = Clock::now();
  phase = kMeasuring;
  std::this_thread::sleep_for(kMeasure);
  phase = kStopping;
  // The real elapsed time is used because sleep_for can overshoot kMeasure.
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // CPU and deliveries are read before the join, so work on the frames that finish after kStopping
  // is left out.
  double cpu1 = cpu_seconds(server.pid);
  std::uint64_t delivered = collector.records() - delivered0;
  // Each thread finishes its current frame or fails a read before join returns.
  for (auto& t : threads) t.join();

  std::vector<float> all;
  std::uint64_t total_frames = 0;
  for (std::size_t c = 0; c < latencies.size(); ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    total_frames += frames[c];
  }
  Figures f;
  f.records_per_s = static_cast<double>(delivered) / seconds;
  // With no deliveries the figure stays 0 rather than dividing by zero.
  f.cpu_us_per_record = delivered ? (cpu1 - cpu0) * 1e6 / static_cast<double>(delivered) : 0;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    // Percentiles are indexes into the sorted samples: with 150 samples p99 is index min(149, 148)
    // = 148, with 50 samples min(49, 49) = 49.
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  // Example: 640 frames in 2 s over 8 clients gives 40 frames per second per connection.
  f.frames_per_s_per_connection = static_cast<double>(total_frames) / seconds / clients;
  return f;
}

// Each iteration measures the daemon, then the floor, with the same clients and batch and a fresh
// collector each; the inner scopes destroy each collector after its server is stopped.
void BM_EndToEnd(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Figures daemon_figures, floor_figures;
    {
      DrainingCollector collector;
      Process daemon = start_daemon(collector.port());
      daemon_figures = measure(daemon, collector, clients, batch, "bench");
      stop(daemon);
    }
    {
      DrainingCollector collector;
      Process floor = start_floor(collector.port(), batch);
      floor_figures = measure(floor, collector, clients, batch, "floor");
      stop(floor);
    }
    // The manual time reported is the nominal window, not the seconds spent starting processes and
    // warming up.
    state.SetIterationTime(std::chrono::duration<double>(kMeasure).count());
    state.counters["records/s"] = daemon_figures.records_per_s;
    state.counters["frames/s/conn"] = daemon_figures.frames_per_s_per_connection;
    state.counters["cpu_us/rec"] = daemon_figures.cpu_us_per_record;
    state.counters["ack_p50_ms"] = daemon_figures.p50_ms;
    state.counters["ack_p99_ms"] = daemon_figures.p99_ms;
    state.counters["floor_cpu_us/rec"] = floor_figures.cpu_us_per_record;
    state.counters["floor_records/s"] = floor_figures.records_per_s;
    state.counters["floor_frames/s/conn"] = floor_figures.frames_per_s_per_connection;
    // Example: 12 µs per record for the daemon against 3 µs for the floor gives 4; 0 when the
    // floor's CPU figure is 0.
    state.counters["cpu_vs_floor"] =
        floor_figures.cpu_us_per_record > 0
            ? daemon_figures.cpu_us_per_record / floor_figures.cpu_us_per_record
            : 0;
  }
}
// Nine runs, one for each pair of 1, 8 or 64 clients with 1, 10 or 100 records a frame, each run
// once.
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"clients", "batch"})
    ->ArgsProduct({{1, 8, 64}, {1, 10, 100}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The probe connection waits for the daemon's socket and is closed at once, then 500 ms pass
// before the baseline resident size is read.
void BM_IdleConnectionMemory(benchmark::State& state) {
  for (auto _ : state) {
    DrainingCollector collector;
    Process daemon = start_daemon(collector.port());
    UniqueFd probe = connect_unix(daemon.socket_path, 10s);
    probe.reset();
    std::this_thread::sleep_for(500ms);
    long before = proc_status(daemon.pid, "VmRSS:");
    std::vector<UniqueFd> idle;
    int admitted = 0;
    // Connections that fail to identify are kept but not counted as admitted, while KiB/idle_conn
    // still divides by all kIdleClients.
    for (int i = 0; i < kIdleClients; ++i) {
      UniqueFd fd = connect_unix(daemon.socket_path, 10s);
      if (fd && identify(fd.get(), fmt::format("idle-{}", i))) ++admitted;
      idle.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(2s);  // every connection thread has polled at least once
    long after = proc_status(daemon.pid, "VmRSS:");
    state.SetIterationTime(1);
    state.counters["admitted"] = admitted;
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    state.counters["KiB/idle_conn"] = static_cast<double>(after - before) / kIdleClients;
    // Closing every idle connection before stop() means the daemon is killed with no clients
    // attached.
    idle.clear();
    stop(daemon);
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The floor: a bare relay doing the daemon's socket reads and writes for the same
// traffic (the same pause before each read, one acknowledgement write per record and
// one collector write per record), without decoding, checking or queueing anything.

int run_floor(const std::string& socket_path, std::uint16_t port, int batch) {
  // With SIGPIPE ignored, a write to a client that has gone fails and only ends that client's
  // thread.
  signal(SIGPIPE, SIG_IGN);
  // One TCP connection to the collector serves every client thread; collector_lock keeps one
  // thread's line from interleaving with another's.
  UniqueFd collector = connect_tcp(port);
  std::mutex collector_lock;
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // Removes a socket file left at the path so bind can succeed.
  unlink(socket_path.c_str());
  if (!collector ||
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 128) != 0) {
    return 1;
  }
  // After a client's first frame the floor writes these two frames in order, then answers every
  // record with the same fixed ack bytes.
  const std::string ready = frame_of("{\"ready\":true}");
  const std::string filter = frame_of(R"({"NC":2147483647,"ND":2147483647,"NE":2147483647})");
  const std::string ack = frame_of(R"({"success":true,"seq_number":1234567})");
  for (;;) {
    // A failed accept is retried; the loop never ends, and the floor stops only when stop() kills
    // it.
    int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Threads are detached and capture the listener's locals by reference, which stay valid
    // because run_floor never returns once it reaches this loop.
    std::thread([&, fd] {
      UniqueFd client(fd);
      std::string payload;
      if (!read_frame(fd, payload) || !write_all(fd, ready) || !write_all(fd, filter)) return;
      for (;;) {
        std::this_thread::sleep_for(kReadPause);
        if (!read_frame(fd, payload)) return;
        // Each frame is cut into batch equal slices, one per record: a 4,400-byte payload with
        // batch 100 gives 100 lines of 44 bytes.
        std::size_t slice = payload.size() / static_cast<std::size_t>(batch);
        for (int r = 0; r < batch; ++r) {
          if (!write_all(fd, ack)) return;
          std::lock_guard lock(collector_lock);
          std::string line = payload.substr(static_cast<std::size_t>(r) * slice, slice);
          // Newlines inside a slice become spaces so each slice stays one line.
          std::replace(line.begin(), line.end(), '\n', ' ');
          line += "\n ";
          write_all(collector.get(), line);
        }
      }
    }).detach();
  }
}

}  // namespace

// Only the exact --floor form with four arguments runs the relay; anything else goes to Google
// Benchmark.
int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--floor") == 0) {
    return run_floor(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), std::stoi(argv[4]));
  }
  // 1,000 idle clients plus their daemon descriptors.
  rlimit limit{};
  // When the hard limit is below 4096 the soft limit is raised only as far as the hard limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // A connection the server closes then makes write_all fail instead of ending the benchmark
  // process.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  // Google Benchmark has printed what it did not understand.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
