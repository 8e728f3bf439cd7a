// What the daemon benchmarks share: starting processes, a collector that drains and
// counts records, connecting to the daemon's socket, and the daemon's /proc figures.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "proc_figures.h"

namespace tally::bench {

// Starts `args` (args[0] a path) with `extra_env` before this process's environment;
// -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env);

// Connects to the Unix socket at `path`, retrying every 10 ms until `timeout`; an
// invalid descriptor when it never answered.
UniqueFd connect_unix(const std::string& path, std::chrono::milliseconds timeout);

using mfx::open_descriptors;  // /proc figures, shared with the tests
using mfx::proc_status;

// The daemon this benchmark runs: $TALLY_DAEMON if set (to compare another build in
// the same run), else the one built beside it.
std::string daemon_path();

// A collector on 127.0.0.1 that reads as fast as it can, or 64 KiB at a time with a
// pause after each read, and counts records (one line feed each). Every connection is
// read until the daemon closes it.
class DrainingCollector {
 public:
  explicit DrainingCollector(std::chrono::milliseconds read_pause = std::chrono::milliseconds(0));
  ~DrainingCollector();
  DrainingCollector(const DrainingCollector&) = delete;
  DrainingCollector& operator=(const DrainingCollector&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint64_t records() const { return records_.load(); }
  // Writes `bytes` whole to the newest connection; false if there is none.
  bool send(std::string_view bytes);

 private:
  void serve();

  std::chrono::milliseconds read_pause_;
  std::atomic<int> newest_{-1};  // descriptor of the newest connection

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> records_{0};
  std::thread thread_;
};

}  // namespace tally::bench
