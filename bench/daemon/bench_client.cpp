// Records through libtally_client beside bench_e2e's hand-written clients, against
// one daemon in one run: records per second delivered to a draining collector, and
// CPU per record in the client processes and in the daemon, at 1, 8 and 64 client
// processes. Prints the figures and the library's same-run ratios.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon_harness.h"
#include "raw_client.h"
#include "tally/client.h"

namespace {

using namespace std::chrono_literals;
using namespace tally::bench;

constexpr auto kSettle = 1500ms;  // processes started, connected and sending
constexpr auto kMeasure = 3s;
constexpr int kClientCounts[] = {1, 8, 64};

// ---------------------------------------------------------------------------
// Client processes, each sending as fast as the daemon answers until killed.

// The library's way: one tally_send per record; while the buffer is full the sender
// waits up to 5 ms at a time for answers to make room (an unbounded tally_flush would
// wait for all of them, leaving the daemon idle between buffers).
int run_library_client(const std::string& socket_path, const std::string& source, int client) {
  tally_client* c = tally_open(socket_path.c_str(), source.c_str());
  if (c == nullptr) return 1;
  for (std::uint64_t seq = 1;; ++seq) {
    const std::string text = payload_json(seq, client);
    int rc;
    while ((rc = tally_send(c, text.c_str())) == -ENOBUFS) tally_flush(c, 5);
    if (rc != 0) return 1;
  }
}

// bench_e2e's way: frames of `batch` records written out by hand, each frame's
// answers read before the next.
int run_raw_client(const std::string& socket_path, const std::string& source, int client,
                   int batch) {
  tally::UniqueFd fd = connect_unix(socket_path, 10s);
  if (!fd || !identify(fd.get(), source)) return 1;
  std::string json, payload;
  for (std::uint64_t seq = 0;;) {
    json.assign(1, '[');
    for (int r = 0; r < batch; ++r) {
      if (r) json += ',';
      json += message_json(++seq, client);
    }
    json += ']';
    if (!write_all(fd.get(), frame_of(json))) return 1;
    for (int r = 0; r < batch; ++r) {
      if (!read_frame(fd.get(), payload)) return 1;
    }
  }
}

// ---------------------------------------------------------------------------
// Measuring.

double cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Kind {
  const char* name;
  int batch;  // 0: the library
};
constexpr Kind kKinds[] = {
    {"hand-written, 1 a frame", 1},
    {"hand-written, 100 a frame", 100},
    {"libtally_client", 0},
};

struct Figures {
  double records_per_s = 0;
  double client_cpu_us = 0;  // per record, all client processes
  double daemon_cpu_us = 0;  // per record
};

Figures measure(pid_t daemon, const std::string& socket_path, DrainingCollector& collector,
                int clients, const Kind& kind, int round) {
  std::vector<pid_t> children;
  for (int c = 0; c < clients; ++c) {
    const std::string source = fmt::format("bench-{}-{}", round, c);
    std::vector<std::string> args = {"/proc/self/exe"};
    if (kind.batch == 0) {
      args.insert(args.end(), {"--library-client", socket_path, source, std::to_string(c)});
    } else {
      args.insert(args.end(), {"--raw-client", socket_path, source, std::to_string(c),
                               std::to_string(kind.batch)});
    }
    children.push_back(spawn(args, {}));
  }
  std::this_thread::sleep_for(kSettle);
  auto cpu_of_clients = [&] {
    double sum = 0;
    for (pid_t pid : children) sum += cpu_seconds(pid);
    return sum;
  };
  const double clients0 = cpu_of_clients(), daemon0 = cpu_seconds(daemon);
  const std::uint64_t delivered0 = collector.records();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::uint64_t delivered = collector.records() - delivered0;
  const double clients1 = cpu_of_clients(), daemon1 = cpu_seconds(daemon);
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(1500ms);  // the daemon notices the ends and drains

  Figures f;
  f.records_per_s = static_cast<double>(delivered) / seconds;
  if (delivered > 0) {
    f.client_cpu_us = (clients1 - clients0) * 1e6 / static_cast<double>(delivered);
    f.daemon_cpu_us = (daemon1 - daemon0) * 1e6 / static_cast<double>(delivered);
  }
  return f;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

int run_table() {
  signal(SIGPIPE, SIG_IGN);
  DrainingCollector collector;
  char pattern[] = "/tmp/bench-client-XXXXXX";
  const std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
  const std::string socket_path = dir + "/tally.sock";
  std::ofstream(dir + "/config.json")
      << fmt::format(R"({{"socket_path":"{}","mqtt_host":"localhost","buffer_size":100000,)"
                     R"("relay_port":{},"verbose":false}})",
                     socket_path, collector.port());
  pid_t daemon =
      spawn({daemon_path(), dir + "/config.json"}, {"LOGCAT_FILE=" + dir + "/logcat"});
  if (daemon < 0 || !connect_unix(socket_path, 10s)) {
    std::fprintf(stderr, "bench_client: the daemon did not start\n");
    return 1;
  }

  std::printf("%-8s %-28s %12s %16s %16s\n", "clients", "sender", "records/s", "client_cpu_us/rec",
              "daemon_cpu_us/rec");
  int round = 0;
  for (int clients : kClientCounts) {
    Figures figures[std::size(kKinds)];
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
      figures[k] = measure(daemon, socket_path, collector, clients, kKinds[k], ++round);
      std::printf("%-8d %-28s %12.0f %16.2f %16.2f\n", clients, kKinds[k].name,
                  figures[k].records_per_s, figures[k].client_cpu_us, figures[k].daemon_cpu_us);
      std::fflush(stdout);
    }
    const Figures& library = figures[2];
    for (std::size_t k = 0; k < 2; ++k) {
      std::printf(
          "%-8d library / %-17s records/s x%.2f, client CPU/record x%.2f, "
          "daemon CPU/record x%.2f\n",
          clients, kKinds[k].name + 14, ratio(library.records_per_s, figures[k].records_per_s),
          ratio(library.client_cpu_us, figures[k].client_cpu_us),
          ratio(library.daemon_cpu_us, figures[k].daemon_cpu_us));
    }
  }
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--library-client") == 0) {
    return run_library_client(argv[2], argv[3], std::stoi(argv[4]));
  }
  if (argc == 6 && std::strcmp(argv[1], "--raw-client") == 0) {
    return run_raw_client(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
  }
  return run_table();
}
