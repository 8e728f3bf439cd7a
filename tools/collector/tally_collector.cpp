// tally_collector: a developer stand-in for the collector application. Listens on
// 127.0.0.1:PORT, prints every record the daemon relays as one line, and sends each
// filter typed on standard input to the daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/fd.h"
#include "base/io.h"
#include "codec/records.h"
#include "tool_cli.h"

namespace {

namespace cli = mfx::cli;
using tally::UniqueFd;

constexpr const char* kTool = "tally_collector";
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;  // a record line longer than this is cut
// How often a collector whose terminal belongs to another job looks again (ms).
constexpr int kTerminalRecheckMs = 500;

constexpr const char* kUsage =
    "Usage: tally_collector [OPTIONS] PORT\n"
    "\n"
    "Listens on 127.0.0.1:PORT for the tally daemon's relay connection (the daemon's\n"
    "relay_port; 0 picks a free port, printed at start). Prints every record the daemon\n"
    "sends as one line of JSON on standard output. Each line on standard input that is\n"
    "a filter, for example {\"NC\":1,\"ND\":2,\"NE\":3}, is sent to the daemon, which\n"
    "pushes it to every client; other lines are refused here. Connection events go to\n"
    "standard error. Stop it with Ctrl-C.\n"
    "\n"
    "Standard input may be a terminal, a pipe or a named pipe (open it read-write,\n"
    "<>FIFO, so that it never ends). Run in the background of an interactive shell, the\n"
    "collector reads no filters until it is brought to the foreground; at the end of\n"
    "standard input it goes on collecting records.\n"
    "\n"
    "Options:\n"
    "  -h, --help     this text\n"
    "  -V, --version  the package version\n"
    "\n"
    "Exit status: 1 when it cannot listen, 2 for a usage error.\n";

// The port, or the exit status when the process is to end (help, version, usage error).
std::variant<std::uint16_t, int> parse_arguments(int argc, char** argv) {
  if (auto status = cli::help_and_version_only(argc, argv, kTool, kUsage)) return *status;
  if (argc - optind != 1) {
    return cli::usage_error(kTool, argc - optind == 0 ? "missing PORT" : "too many arguments");
  }
  auto port = cli::parse_integer<std::uint16_t>(argv[optind], 0, 65535);
  if (!port) {
    return cli::usage_error(
        kTool, std::string("PORT: '") + argv[optind] + "' is not a whole number from 0 to 65535");
  }
  return *port;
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

// Whether standard input is a terminal whose foreground is another job: reading it
// would stop this process (SIGTTIN) or fail.
bool terminal_elsewhere() {
  if (!isatty(STDIN_FILENO)) return false;
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground >= 0 && foreground != getpgrp();
}

// The filter in one typed line (without its terminator) as the compact line sent to
// the daemon; an empty string for a blank line; prints why and returns nullopt when
// the line is not a filter.
std::optional<std::string> filter_line(std::string_view typed) {
  while (!typed.empty() && (typed.back() == '\r' || typed.back() == ' ' || typed.back() == '\t'))
    typed.remove_suffix(1);
  if (typed.find_first_not_of(" \t") == std::string_view::npos) return std::string();
  auto filter = tally::read_json<tally::FilterFrame>(typed);
  if (!filter) {
    std::fprintf(stderr,
                 "%s: not a filter, not sent (%s); a filter looks like "
                 "{\"NC\":1,\"ND\":2,\"NE\":3}\n",
                 kTool, render(filter.error()).c_str());
    return std::nullopt;
  }
  return tally::write_json(*filter) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  cli::keep_standard_streams_open();
  auto parsed = parse_arguments(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const std::uint16_t port = std::get<std::uint16_t>(parsed);
  signal(SIGPIPE, SIG_IGN);
  // A read of the terminal from the background fails instead of stopping the process.
  signal(SIGTTIN, SIG_IGN);

  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t address_size = sizeof address;
  if (listener.get() < 0 ||
      bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 16) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &address_size) != 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%u: %s\n", kTool, port,
                 std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "%s: listening on 127.0.0.1:%u\n", kTool, ntohs(address.sin_port));

  UniqueFd daemon;
  std::string pending;  // bytes of the record being received
  std::string typed;    // bytes of the filter line being typed
  bool stdin_open = true;
  char buffer[65536];
  // Sends the filter of each complete line in `lines` and removes those lines.
  auto send_filters = [&daemon](std::string& lines) {
    std::size_t end;
    while ((end = lines.find('\n')) != std::string::npos) {
      auto line = filter_line(std::string_view(lines).substr(0, end));
      lines.erase(0, end + 1);
      if (!line || line->empty()) continue;  // refused, or blank
      if (daemon.get() < 0 || !tally::send_all(daemon, *line)) {
        std::fprintf(stderr, "%s: no daemon connected, filter not sent\n", kTool);
      } else {
        std::fprintf(stderr, "%s: sent filter %.*s\n", kTool, static_cast<int>(line->size() - 1),
                     line->data());
      }
    }
  };
  for (;;) {
    const bool elsewhere = stdin_open && terminal_elsewhere();
    const bool watch_stdin = stdin_open && !elsewhere;
    pollfd watched[3] = {{listener.get(), POLLIN, 0},
                         {daemon.get(), POLLIN, 0},
                         {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(watched, 3, elsewhere ? kTerminalRecheckMs : -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("tally_collector: poll");
      return 1;
    }
    if (watched[0].revents & POLLIN) {
      int accepted = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        if (daemon.get() >= 0) {
          // The daemon reconnected: what it wrote before closing is still to be read.
          while (auto more = tally::receive_some(daemon, buffer, sizeof buffer, MSG_DONTWAIT)) {
            if (*more == 0) break;
            pending.append(buffer, *more);
          }
          print_records(pending, true);
        }
        daemon.reset(accepted);
        std::fprintf(stderr, "%s: daemon connected\n", kTool);
        // The other results of this poll concern the replaced connection.
        continue;
      }
    }
    if (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto received = tally::receive_some(daemon, buffer, sizeof buffer, MSG_DONTWAIT);
      if (received && *received > 0) {
        pending.append(buffer, *received);
        print_records(pending, false);
      } else if (received || (received.error() != EAGAIN && received.error() != EWOULDBLOCK)) {
        print_records(pending, true);
        daemon.reset();
        std::fprintf(stderr, "%s: daemon disconnected\n", kTool);
      }
    }
    if (watched[2].revents & POLLNVAL) {
      stdin_open = false;  // no standard input at all: keep collecting records
      continue;
    }
    if (watched[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0 && errno == EIO && terminal_elsewhere()) continue;  // moved to the background
      if (got <= 0) {
        stdin_open = false;  // end of input: keep collecting records
        if (!typed.empty()) send_filters(typed.append("\n"));
        continue;
      }
      typed.append(buffer, static_cast<std::size_t>(got));
      send_filters(typed);
      if (typed.size() > kMaxLine) typed.clear();
    }
  }
}
