// Soak figures of tally_daemon: a fixed number of connection cycles (connect under a
// new source name, identify, send one record, read its acknowledgement, close), many
// at a time, with a collector draining. Prints the daemon's descriptors, threads and
// resident memory at the start, after every 5,000 cycles and at the end, and the growth
// per 10,000 cycles after the first checkpoint and over the second half of the run,
// once the allocator's per-thread arenas and the cached thread stacks have been touched
// (goal: 0 descriptors, 0 threads, under 100 KiB).
//
//   bench_soak [CYCLES (20000)] [AT_A_TIME (50)] [DAEMON_PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/io.h"
#include "codec/frame.h"
#include "daemon_harness.h"
#include "tool_cli.h"

namespace {

using namespace std::chrono_literals;
using tally::UniqueFd;
using namespace tally::bench;

// Cycles per phase; the default 20,000 gives readings at 5,000, 10,000, 15,000 and the end at
// 20,000.
constexpr int kCheckpointCycles = 5000;

// A realistic record: about 680 bytes of JSON in its frame.
std::string record_frame(const std::string& source, int number) {
  // The source name goes in DI1, the cycle number in the timestamp and LI1, seven times it in HI1,
  // and 360 'x' characters in DI3; doubled braces are literal braces for fmt.
  std::string payload =
      fmt::format(R"([{{"timestamp":{},"seq_number":1,"payload":{{"Name":"soak.cell","DI1":"{}",)"
                  R"("DI2":"cell A","LI1":{},"LI4":443,"LI5":-97.25,"LI7":true,"SI1":3,"TI1":-12,)"
                  R"("RI6":40,"RI15":[[1,2,3],[4,5,6]],"OI1":[0.5,1.5,2.5],"HI1":{},)"
                  R"("DI3":"{}"}}}}])",
                  1700000000000LL + number, source, number, number * 7, std::string(360, 'x'));
  // Header from the payload length, put in front; the whole frame is sent raw with send_all.
  const auto header = tally::frame_header(payload.size());
  return std::string(header.data(), header.size()) + payload;
}

struct Reading {
  int descriptors = 0;
  long threads = 0;
  long rss_kib = 0;
};

Reading read_daemon(pid_t pid) {
  return Reading{open_descriptors(pid), proc_status(pid, "Threads:"), proc_status(pid, "VmRSS:")};
}

// Waits until the connections of the last cycles have ended (thread count back at
// `threads`, or 10 s), then reads.
Reading settled(pid_t pid, long threads) {
  // Polls every 20 ms until the thread count is down to `threads`; after 10 s it reads anyway, so
  // leftover threads show in the figures.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (proc_status(pid, "Threads:") > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);
  return read_daemon(pid);
}

// One cycle; false when a step failed.
bool cycle(const std::string& socket_path, int number) {
  UniqueFd fd = connect_unix(socket_path, 5s);
  if (!fd) return false;
  // A 10 s receive timeout, so a daemon that never answers fails the reads below instead of
  // blocking the worker.
  timeval deadline{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  std::string source = "soak-" + std::to_string(number);
  if (!tally::write_frame(tally::Frame::from_json(tally::InitFrame{source}), fd)) return false;
  // The two frames the daemon sends after the identification are read and discarded; a missing one
  // fails the cycle.
  if (!tally::try_read_frame(fd) || !tally::try_read_frame(fd)) return false;  // ready, filter
  if (!tally::send_all(fd, record_frame(source, number))) return false;
  auto ack = tally::try_read_frame(fd);
  // Only this exact acknowledgement text counts; any other answer, a refusal included, fails the
  // cycle.
  if (ack && ack->payload == R"({"success":true,"seq_number":1})") return true;
  // Only cycle 0 reports what it got, so a setup problem is shown once rather than for every
  // cycle.
  if (number == 0) {
    std::fprintf(stderr, "first cycle: %s\n",
                 ack ? ack->payload.c_str() : tally::render(ack.error()).c_str());
  }
  return false;
}

void print(const char* when, int cycles, const Reading& r) {
  std::printf("%-10s %8d cycles: %5d descriptors, %5ld threads, %8ld KiB resident\n", when, cycles,
              r.descriptors, r.threads, r.rss_kib);
}

constexpr char kProgram[] = "bench_soak";
constexpr char kUsage[] =
    "Usage: bench_soak [CYCLES [AT_A_TIME [DAEMON_PATH]]]\n"
    "\n"
    "Runs CYCLES connection cycles (default 20000; 1 to 10000000) through a tally_daemon\n"
    "of this build (or DAEMON_PATH), AT_A_TIME at once (default 50; 1 to 1000), each\n"
    "under a new source name, with a collector draining, and prints the daemon's\n"
    "descriptors, threads and resident memory at checkpoints and their growth per\n"
    "10,000 cycles.\n"
    "\n"
    "  -h, --help      this text\n"
    "  -V, --version   the package version\n";

}  // namespace

int main(int argc, char** argv) {
  // Any status it returns ends the program here; the operands are then read from argv[optind] on.
  if (auto status = mfx::cli::help_and_version_only(argc, argv, kProgram, kUsage)) return *status;
  const int operands = argc - optind;
  if (operands > 3) return mfx::cli::usage_error(kProgram, "more than three operands");
  int cycles = 20000;
  int parallel = 50;
  if (operands > 0) {
    // A value outside 1 to 10,000,000, or one parse_integer rejects, is a usage error rather than
    // being clamped.
    auto n = mfx::cli::parse_integer<int>(argv[optind], 1, 10000000);
    if (!n) return mfx::cli::usage_error(kProgram, "CYCLES is a whole number from 1 to 10000000");
    cycles = *n;
  }
  if (operands > 1) {
    auto n = mfx::cli::parse_integer<int>(argv[optind + 1], 1, 1000);
    if (!n) return mfx::cli::usage_error(kProgram, "AT_A_TIME is a whole number from 1 to 1000");
    parallel = *n;
  }
  // Only this operand overrides the build-time TALLY_DAEMON_PATH; the TALLY_DAEMON variable that
  // daemon_path() reads is not consulted here.
  const std::string daemon_path = operands > 2 ? argv[optind + 2] : TALLY_DAEMON_PATH;
  // A write to a connection the daemon has closed then fails with an error instead of ending this
  // process.
  signal(SIGPIPE, SIG_IGN);

  DrainingCollector collector;
  char pattern[] = "/tmp/bench-soak-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; if it fails, the files go directly under /tmp.
  const std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
  const std::string socket_path = dir + "/tally.sock";
  // The temporary stream is flushed and closed at the end of this statement, before the daemon is
  // spawned to read the file.
  std::ofstream(dir + "/config.json")
      << fmt::format(R"({{"socket_path":"{}","mqtt_host":"localhost","buffer_size":1000,)"
                     R"("relay_port":{},"verbose":false}})",
                     socket_path, collector.port());
  pid_t daemon = spawn({daemon_path, dir + "/config.json"}, {"LOGCAT_FILE=" + dir + "/logcat"});
  if (daemon <= 0) {
    std::fprintf(stderr, "cannot start %s\n", daemon_path.c_str());
    return 1;
  }
  // Connecting works only once the daemon listens; the probe is closed at once and given half a
  // second to end before the baseline.
  UniqueFd probe = connect_unix(socket_path, 5s);  // the listener is up
  probe.reset();
  std::this_thread::sleep_for(500ms);
  const Reading start = read_daemon(daemon);
  std::printf("bench_soak: %d cycles, %d at a time, daemon %s\n", cycles, parallel,
              daemon_path.c_str());
  print("start", 0, start);

  std::atomic<int> failures{0};
  Reading first_checkpoint{}, halfway{}, last{};
  int first_checkpoint_cycles = 0, halfway_cycles = 0;
  auto began = std::chrono::steady_clock::now();
  for (int done = 0; done < cycles;) {
    // The last phase can be short: 12,000 cycles give phases ending at 5,000, 10,000 and 12,000.
    const int phase_end = std::min(cycles, done + kCheckpointCycles);
    // fetch_add hands each cycle number to one worker only, so every cycle from done to phase_end
    // - 1 runs once.
    std::atomic<int> next{done};
    std::vector<std::thread> workers;
    // A fresh set of threads each phase, all joined before the reading so no cycle is in flight.
    for (int w = 0; w < parallel; ++w) {
      workers.emplace_back([&] {
        for (int n = next.fetch_add(1); n < phase_end; n = next.fetch_add(1)) {
          if (!cycle(socket_path, n)) failures.fetch_add(1);
        }
      });
    }
    for (auto& w : workers) w.join();
    done = phase_end;
    last = settled(daemon, start.threads);
    print(done == cycles ? "end" : "checkpoint", done, last);
    if (first_checkpoint_cycles == 0) {
      first_checkpoint = last;
      first_checkpoint_cycles = done;
    }
    // The first checkpoint at or past half the run: with 20,000 or 12,000 cycles that is the one
    // at 10,000.
    if (halfway_cycles == 0 && done >= cycles / 2) {
      halfway = last;
      halfway_cycles = done;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Up to 10 s more for the collector to count one record per successful cycle.
  while (collector.records() < static_cast<std::uint64_t>(cycles - failures.load()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::printf("%d cycles in %.1f s (%.0f per second), %d failed, %llu records at the collector\n",
              cycles, seconds, cycles / seconds, failures.load(),
              static_cast<unsigned long long>(collector.records()));
  std::printf("growth from the start: %+d descriptors, %+ld threads, %+ld KiB\n",
              last.descriptors - start.descriptors, last.threads - start.threads,
              last.rss_kib - start.rss_kib);
  // Scales a change to 10,000 cycles: from 5,000 to 20,000 is a span of 15,000, so a 300 KiB rise
  // prints +200 KiB; a span of 0 prints nothing.
  auto growth = [&](const char* span_name, const Reading& from, int from_cycles) {
    const int span = cycles - from_cycles;
    if (span <= 0) return;
    const double per = 10000.0 / span;
    std::printf("growth per 10,000 cycles %s: %+.1f descriptors, %+.1f threads, %+.0f KiB\n",
                span_name, (last.descriptors - from.descriptors) * per,
                (last.threads - from.threads) * per, (last.rss_kib - from.rss_kib) * per);
  };
  growth("after the first checkpoint", first_checkpoint, first_checkpoint_cycles);
  growth("over the second half", halfway, halfway_cycles);
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(dir);
  return failures.load() == 0 ? 0 : 1;
}
