// What the daemon benchmarks share: processes, a draining collector, /proc figures.
#include "daemon_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/io.h"

extern char** environ;

namespace tally::bench {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  // Strings are copied into vectors owned here, so the char* arrays point at writable storage that
  // lives until posix_spawn returns; extra_env entries come first.
  std::vector<std::string> env_strings(extra_env);
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy(args);
  for (auto& s : args_copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is taken as a path as given, with no PATH search, and any error code is folded into
  // -1.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

UniqueFd connect_unix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path longer than sun_path minus one byte is cut short; the zeroed address keeps a
  // terminating NUL.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return fd;
    // The deadline is checked only after a failed attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() > deadline) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string daemon_path() {
  const char* chosen = std::getenv("TALLY_DAEMON");
  return chosen != nullptr && *chosen != '\0' ? chosen : TALLY_DAEMON_PATH;
}

DrainingCollector::DrainingCollector(std::chrono::milliseconds read_pause)
    : read_pause_(read_pause) {
  // Loopback with port 0, so the system picks a free port, read back by getsockname for port().
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_.get(), 16);
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DrainingCollector::~DrainingCollector() {
  // serve checks the flag after each poll, which waits at most 100 ms.
  stopping_ = true;
  thread_.join();
}

bool DrainingCollector::send(std::string_view bytes) {
  int fd = newest_.load();
  return fd >= 0 && send_all(FdView(fd), bytes).has_value();
}

void DrainingCollector::serve() {
  std::vector<UniqueFd> connections;
  std::vector<char> buffer(read_pause_.count() > 0 ? 1 << 16 : 1 << 18);
  while (!stopping_) {
    // Rebuilt each round: index 0 is the listener, index i is connections[i - 1].
    std::vector<pollfd> watched{{listener_.get(), POLLIN, 0}};
    for (auto& c : connections) watched.push_back({c.get(), POLLIN, 0});
    if (poll(watched.data(), watched.size(), 100) <= 0) continue;
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(watched[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        // Counts line feeds only; a record split across reads is still counted once.
        records_ += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
        if (read_pause_.count() > 0) std::this_thread::sleep_for(read_pause_);
      } else if (n == 0) {
        // End of stream clears newest_ if it named this connection and closes it; n < 0 leaves it
        // in place.
        if (newest_.load() == connections[i - 1].get()) newest_ = -1;
        connections[i - 1].reset();
      }
    }
    // Closed entries are dropped only after the loop, so indexes into watched stay aligned during
    // it.
    std::erase_if(connections, [](const UniqueFd& fd) { return !fd; });
    if (watched[0].revents & POLLIN) {
      // At most one accept per round; others wait for the next poll.
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections.emplace_back(fd);
        newest_ = fd;
      }
    }
  }
}

}  // namespace tally::bench
