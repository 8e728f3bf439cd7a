// Fixtures for process tests of tally_daemon.
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace tally::test {

// TALLY_DAEMON_PATH is a build-time macro naming the daemon binary.
std::vector<std::string> daemon_command(const std::vector<std::string>& args) {
  return mfx::test::target_command(TALLY_DAEMON_PATH, args);
}

// The socket path is pasted into the JSON as-is, so it must contain no characters that JSON
// strings need escaped. mqtt_host is always "localhost".
DaemonRun::DaemonRun(const Settings& settings) {
  mfx::test::write_file(
      config_path(),
      "{\"socket_path\":\"" + socket_path() +
          "\",\"mqtt_host\":\"localhost\",\"buffer_size\":" + std::to_string(settings.buffer_size) +
          ",\"relay_port\":" + std::to_string(settings.relay_port) +
          ",\"verbose\":" + (settings.verbose ? "true" : "false") + "}");
}

// The config path is the only argument. LOGCAT_FILE in the child's environment points the daemon's
// log at `log_path()`.
mfx::test::Child DaemonRun::start() const {
  return mfx::test::Child::spawn(daemon_command({config_path()}), {{"LOGCAT_FILE", log_path()}});
}

// Rereads and parses the whole log file on every call, so each poll sees the latest lines.
std::vector<LogLine> DaemonRun::log() const { return parse_log(mfx::test::read_file(log_path())); }

bool DaemonRun::wait_for_line(const std::string& text, int times,
                              std::chrono::milliseconds timeout) const {
  // Succeeds once the exact text has been logged at least `times` times, rechecking until the
  // timeout.
  return mfx::test::eventually([&] { return count(log(), text) >= times; }, timeout);
}

bool DaemonRun::wait_for_prefix(const std::string& prefix, int times,
                                std::chrono::milliseconds timeout) const {
  return mfx::test::eventually([&] { return count_prefix(log(), prefix) >= times; }, timeout);
}

bool has_sanitizer_report(const mfx::test::Child& daemon) {
  // Any stderr text containing "Sanitizer" counts as a report.
  return daemon.stderr_text().find("Sanitizer") != std::string::npos;
}

// The daemon gets SIGINT and up to 60 s to exit with code 0. If it has not exited by then, the
// ASSERT returns early and the exit and sanitizer checks are skipped.
void stop_daemon(mfx::test::Child& daemon) {
  daemon.signal(SIGINT);
  auto status = daemon.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(has_sanitizer_report(daemon)) << daemon.stderr_text();
}

int count_prefix(const std::vector<LogLine>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& line : lines) n += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Each record ends in '\n', and one leading space is dropped because the separator is "\n ". For
// example, "a\n b\n " gives "a" and "b". Bytes after the last newline, such as that final space or
// a partial record, are not returned.
std::vector<std::string> split_records(const std::string& bytes) {
  std::vector<std::string> records;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) break;
    std::size_t from = start;
    if (from < end && bytes[from] == ' ') ++from;
    records.push_back(bytes.substr(from, end - from));
    start = end + 1;
  }
  return records;
}

std::uint16_t unused_port() {
  // If socket() fails, bind on the invalid descriptor fails too and the function throws.
  tally::UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads
  // back. The probe socket is closed on return, leaving the port unbound.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(address.sin_port);
}

LoopbackCollector::LoopbackCollector(std::uint16_t port) {
  // SO_REUSEADDR lets the listener bind a port that recently had connections.
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.get(), 16) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("collector cannot listen");
  }
  // Read back from the socket, so a requested port of 0 yields the port the kernel chose.
  port_ = ntohs(address.sin_port);
  int pipe_fds[2];
  // The wake pipe is nonblocking so that `wake()` never blocks and `serve` can empty it
  // completely.
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
  wake_read_.reset(pipe_fds[0]);
  wake_write_.reset(pipe_fds[1]);
  // The thread starts last, after every descriptor it uses is set.
  thread_ = std::thread([this] { serve(); });
}

LoopbackCollector::~LoopbackCollector() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex that `serve` checks it with. The wake then interrupts its poll instead
    // of waiting out the 1 s timeout.
    stopping_ = true;
  }
  wake();
  thread_.join();
}

void LoopbackCollector::wake() const {
  char byte = 1;
  // The result is ignored: if the pipe is full, a wake byte is already pending and poll will still
  // return.
  ssize_t ignored = write(wake_write_.get(), &byte, 1);
  (void)ignored;
}

int LoopbackCollector::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

bool LoopbackCollector::wait_for_connections(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `changed_` is notified by the serve thread whenever it accepts or closes a connection, or
  // receives bytes.
  return changed_.wait_for(lock, timeout,
                           [&] { return static_cast<int>(connections_.size()) >= count; });
}

// Writes only to the newest connection, looping over partial sends. MSG_NOSIGNAL turns a peer
// close into a failed send instead of SIGPIPE. Returns false when there is no open connection or a
// send fails.
bool LoopbackCollector::send(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  if (connections_.empty() || !connections_.back().fd) return false;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    ssize_t n = ::send(connections_.back().fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LoopbackCollector::close_current(bool graceful) {
  std::unique_lock lock(mutex_);
  close_requested_ = true;
  close_gracefully_ = graceful;
  wake();
  // Blocks until `serve` has drained and closed the newest connection and cleared the request.
  changed_.wait(lock, [&] { return !close_requested_; });
}

void LoopbackCollector::set_accepting(bool accepting) {
  {
    std::lock_guard lock(mutex_);
    // When false, the listener is replaced by -1 in the poll set, which poll ignores, so new
    // connections wait in the backlog.
    accepting_ = accepting;
  }
  wake();
}

void LoopbackCollector::set_reading(bool reading) {
  {
    std::lock_guard lock(mutex_);
    // When false, no connection is polled and incoming bytes stay in the socket buffers.
    reading_ = reading;
  }
  wake();
}

void LoopbackCollector::set_read_pause(std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  // No wake is needed, since the pause is only read after the next received chunk.
  read_pause_ = pause;
}

std::size_t LoopbackCollector::line_count() const {
  std::lock_guard lock(mutex_);
  // Counts '\n' bytes received by the serve loop across all connections.
  return lines_;
}

std::vector<std::string> LoopbackCollector::records() const {
  std::lock_guard lock(mutex_);
  // Records from every connection, closed ones included, in accept order.
  std::vector<std::string> all;
  for (const auto& connection : connections_) {
    auto records = split_records(connection.bytes);
    all.insert(all.end(), records.begin(), records.end());
  }
  return all;
}

std::string LoopbackCollector::bytes_of(int index) const {
  std::lock_guard lock(mutex_);
  // `at()` throws `std::out_of_range` for an index with no connection.
  return connections_.at(static_cast<std::size_t>(index)).bytes;
}

bool LoopbackCollector::wait_for_records(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  return mfx::test::eventually([&] { return records().size() >= count; }, timeout);
}

// Runs with the lock held, releasing it only around poll. A graceful close half-closes our side
// and reads until 100 ms pass with no data, or the peer ends. Otherwise it takes only bytes
// already waiting, with a poll timeout of 0.
void LoopbackCollector::drain_and_close_locked(std::unique_lock<std::mutex>& lock, bool graceful) {
  if (connections_.empty() || !connections_.back().fd) return;
  Connection& current = connections_.back();
  if (graceful) shutdown(current.fd.get(), SHUT_WR);
  // Graceful: whatever the daemon wrote before it saw our end close is still taken in.
  char buffer[65536];
  for (;;) {
    pollfd state{current.fd.get(), POLLIN, 0};
    lock.unlock();
    int ready = poll(&state, 1, graceful ? 100 : 0);
    lock.lock();
    if (ready <= 0) break;
    ssize_t got = recv(current.fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    current.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  current.fd.reset();
}

// Holds the mutex except while polling or pausing. Slot 0 is the wake pipe and slot 1 the
// listener, and connections follow from slot 2; `open[k]` maps slot k+2 back to its index in
// `connections_`. The 1 s poll timeout makes the flags get rechecked at least once a second.
void LoopbackCollector::serve() {
  char buffer[65536];
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (close_requested_) {
      drain_and_close_locked(lock, close_gracefully_);
      close_requested_ = false;
      changed_.notify_all();
    }
    // Every connection stays read until the daemon closes it, also after a newer one came.
    std::vector<pollfd> watched = {{wake_read_.get(), POLLIN, 0},
                                   {accepting_ ? listener_.get() : -1, POLLIN, 0}};
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      if (!connections_[i].fd || !reading_) continue;
      watched.push_back({connections_[i].fd.get(), POLLIN, 0});
      open.push_back(i);
    }
    lock.unlock();
    int ready = poll(watched.data(), watched.size(), 1000);
    lock.lock();
    // On a timeout or an interrupted poll, the loop simply rechecks the flags.
    if (ready <= 0) continue;
    if (watched[0].revents & POLLIN) {
      // Empties every pending wake byte so the next poll does not return at once.
      while (read(wake_read_.get(), buffer, sizeof buffer) > 0) {
      }
    }
    for (std::size_t k = 0; k < open.size(); ++k) {
      if ((watched[k + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Connection& connection = connections_[open[k]];
      if (connection.fd.get() != watched[k + 2].fd) continue;  // closed meanwhile
      // At most one chunk per ready connection per pass; the rest is picked up on later passes.
      ssize_t got = recv(connection.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        connection.bytes.append(buffer, static_cast<std::size_t>(got));
        lines_ += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
        changed_.notify_all();
        // The lock is released during the pause so tests can keep calling in.
        if (read_pause_.count() > 0) {
          auto pause = read_pause_;
          lock.unlock();
          std::this_thread::sleep_for(pause);
          lock.lock();
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        connection.fd.reset();
        changed_.notify_all();
      }
    }
    if (watched[1].revents & POLLIN) {
      // Accepting comes after reading, so a new connection is first polled on the next pass.
      int accepted = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        // Closed connections are kept, so indices match accept order and their bytes stay
        // available to `records()` and `bytes_of`.
        connections_.push_back(Connection{tally::UniqueFd(accepted), {}});
        changed_.notify_all();
      }
    }
  }
}

}  // namespace tally::test
