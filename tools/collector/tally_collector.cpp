// tally_collector: a developer stand-in for the collector application. Listens on
// 127.0.0.1:PORT, prints every record the daemon relays as one line, and sends each
// line typed on standard input to the daemon as a filter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kMaxLine = 16 * 1024 * 1024;  // a record line longer than this is cut

constexpr const char* kUsage =
    "Usage: tally_collector PORT\n"
    "\n"
    "Listens on 127.0.0.1:PORT for the tally daemon's relay connection (the daemon's\n"
    "relay_port). Prints every record the daemon sends as one line of JSON on standard\n"
    "output. Each line typed on standard input is sent to the daemon as a filter, for\n"
    "example {\"NC\":1,\"ND\":2,\"NE\":3}; the daemon pushes it to every client.\n"
    "Connection events go to standard error. Stop it with Ctrl-C.\n";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Prints each complete record in `pending`: records are separated by 0x0A 0x20.
void print_records(std::string& pending, bool flush_rest) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = pending.find('\n', start);
    if (end == std::string::npos) break;
    std::string_view line(pending.data() + start, end - start);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty()) std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    start = end + 1;
  }
  pending.erase(0, start);
  if ((flush_rest && !pending.empty()) || pending.size() > kMaxLine) {
    std::string_view line(pending);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty()) std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    pending.clear();
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  unsigned port = 0;
  std::string_view port_text(argv[1]);
  auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (parsed.ec != std::errc() || parsed.ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    std::fprintf(stderr, "tally_collector: invalid port %s\n", argv[1]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener.get() < 0 ||
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 16) != 0) {
    std::fprintf(stderr, "tally_collector: cannot listen on 127.0.0.1:%u: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "tally_collector: listening on 127.0.0.1:%u\n", port);

  Fd daemon;
  std::string pending;  // bytes of the record being received
  std::string typed;    // bytes of the filter line being typed
  bool stdin_open = true;
  char buffer[65536];
  for (;;) {
    pollfd watched[3] = {{listener.get(), POLLIN, 0},
                         {daemon.get(), POLLIN, 0},
                         {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("tally_collector: poll");
      return 1;
    }
    if (watched[0].revents & POLLIN) {
      int accepted = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        if (daemon.get() >= 0) print_records(pending, true);
        daemon.reset(accepted);
        std::fprintf(stderr, "tally_collector: daemon connected\n");
      }
    }
    if (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = recv(daemon.get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        pending.append(buffer, static_cast<std::size_t>(got));
        print_records(pending, false);
      } else if (got == 0 || errno != EINTR) {
        print_records(pending, true);
        daemon.reset();
        std::fprintf(stderr, "tally_collector: daemon disconnected\n");
      }
    }
    if (watched[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0 && !(got < 0 && errno == EINTR)) {
        stdin_open = false;  // keep collecting records
        continue;
      }
      if (got > 0) typed.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = typed.find('\n')) != std::string::npos) {
        std::string line = typed.substr(0, end + 1);
        typed.erase(0, end + 1);
        if (line.size() == 1) continue;  // empty lines would make the daemon reconnect
        if (daemon.get() < 0 || !write_all(daemon.get(), line)) {
          std::fprintf(stderr, "tally_collector: no daemon connected, filter not sent\n");
        } else {
          std::fprintf(stderr, "tally_collector: sent filter %.*s\n",
                       static_cast<int>(line.size() - 1), line.data());
        }
      }
      if (typed.size() > kMaxLine) typed.clear();
    }
  }
}
