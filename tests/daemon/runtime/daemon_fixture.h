// Fixtures for process tests of tally_daemon: its command line, a scratch directory
// with a configuration and a log, and a loopback TCP collector.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "log_capture.h"
#include "process.h"

namespace tally::test {

// The command that runs the tally_daemon of this build with `args` (through the
// target's emulator when cross-built).
std::vector<std::string> daemon_command(const std::vector<std::string>& args);

// A directory with config.json and the log file of one daemon run.
class DaemonRun {
 public:
  struct Settings {
    std::uint32_t buffer_size = 100;
    std::uint16_t relay_port = 1;
    bool verbose = true;
  };
  explicit DaemonRun(const Settings& settings);
  DaemonRun() : DaemonRun(Settings{}) {}

  const std::string& dir() const { return dir_.path(); }
  std::string config_path() const { return dir() + "/config.json"; }
  std::string socket_path() const { return dir() + "/tally.sock"; }
  std::string log_path() const { return dir() + "/logcat"; }

  // Starts the daemon with the configuration path as its argument.
  mfx::test::Child start() const;
  std::vector<LogLine> log() const;
  std::vector<std::string> log_texts() const { return texts(log()); }
  // Waits until a log line with exactly `text` has appeared `times` times.
  bool wait_for_line(const std::string& text, int times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until a log line starting with `prefix` has appeared `times` times.
  bool wait_for_prefix(const std::string& prefix, int times = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  mfx::test::TempDir dir_;
};

// True if a sanitizer reported something on the daemon's standard error (the daemon
// ends with _Exit, so a report does not change its exit status).
bool has_sanitizer_report(const mfx::test::Child& daemon);

// Sends SIGINT and expects the orderly end: status 0 and no sanitizer report.
void stop_daemon(mfx::test::Child& daemon);

// Count of lines that start with `prefix`.
int count_prefix(const std::vector<LogLine>& lines, const std::string& prefix);

// A TCP collector on 127.0.0.1 served by its own thread. It keeps every byte the
// daemon writes, per connection, and can send filter lines and close connections.
class LoopbackCollector {
 public:
  // Listens on `port`, or on an ephemeral port for 0.
  explicit LoopbackCollector(std::uint16_t port = 0);
  ~LoopbackCollector();
  LoopbackCollector(const LoopbackCollector&) = delete;
  LoopbackCollector& operator=(const LoopbackCollector&) = delete;

  std::uint16_t port() const { return port_; }

  // Connections accepted so far.
  int connections() const;
  bool wait_for_connections(int count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Sends raw bytes to the current connection; false if there is none.
  bool send(const std::string& bytes);
  // Ends the current connection the way a collector that stops does. Graceful: it
  // closes its sending side, reads what still arrives until 100 ms pass without
  // data, then closes. Abrupt: it reads what has already arrived and closes at once.
  void close_current(bool graceful = true);
  // Stops or resumes accepting; connections wait in the backlog meanwhile.
  void set_accepting(bool accepting);
  // Stops or resumes reading; what the daemon writes meanwhile waits in the sockets.
  void set_reading(bool reading);
  // Reads at most 64 KiB at a time, pausing `pause` after each read: a collector that
  // reads continuously but slowly (0: as fast as it can).
  void set_read_pause(std::chrono::milliseconds pause);
  // Line feeds received so far over all connections: one per record, cheap to poll.
  std::size_t line_count() const;

  // Every record line received so far, over all connections, in arrival order.
  std::vector<std::string> records() const;
  // Raw bytes received on connection `index` (0-based).
  std::string bytes_of(int index) const;
  bool wait_for_records(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Connection {
    tally::UniqueFd fd;
    std::string bytes;
  };
  void serve();
  void drain_and_close_locked(std::unique_lock<std::mutex>& lock, bool graceful);
  void wake() const;

  tally::UniqueFd listener_;
  tally::UniqueFd wake_read_, wake_write_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> connections_;  // guarded by mutex_; the last one may be open
  bool accepting_ = true;                // guarded by mutex_
  bool reading_ = true;                  // guarded by mutex_
  std::chrono::milliseconds read_pause_{0};  // guarded by mutex_
  std::size_t lines_ = 0;                // guarded by mutex_
  bool close_requested_ = false;         // guarded by mutex_
  bool close_gracefully_ = true;         // guarded by mutex_
  bool stopping_ = false;                // guarded by mutex_
  std::thread thread_;
};

// A TCP port on 127.0.0.1 that nothing listens on (just released by the system).
std::uint16_t unused_port();

// Splits the collector byte stream into records: each is followed by 0x0A 0x20.
std::vector<std::string> split_records(const std::string& bytes);

}  // namespace tally::test
