// tally_client: a developer client of the tally daemon's socket. Identifies with a
// source name, sends numbered metric records and prints what the daemon answers.
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "codec/frame.h"
#include "codec/records.h"
#include "tool_cli.h"

namespace {

using namespace tally;
namespace cli = mfx::cli;

constexpr const char* kTool = "tally_client";

constexpr const char* kUsage =
    "Usage: tally_client [OPTIONS] [RECORD...]\n"
    "\n"
    "Connects to the tally daemon's Unix socket, identifies itself with a source name,\n"
    "and sends each RECORD as one metric message, numbered 1, 2, 3 ... A RECORD is the\n"
    "JSON of one payload, for example '{\"Name\":\"cpu.load\",\"LI1\":42,\"LI5\":0.25}'.\n"
    "Without RECORD arguments, one record per line is read from standard input (empty\n"
    "lines are skipped).\n"
    "\n"
    "Prints every frame the daemon sends, one per line:\n"
    "  ready                               the daemon admitted this client\n"
    "  filter {\"NC\":..,\"ND\":..,\"NE\":..}     a filter (the initial one, then updates)\n"
    "  ack {\"success\":..,\"seq_number\":..}  the answer to one record\n"
    "\n"
    "Options (--opt VALUE and --opt=VALUE alike):\n"
    "  -s, --socket PATH   the daemon's socket_path (default ./tally.sock)\n"
    "      --source NAME   source name sent in the identification (default\n"
    "                      tally_client-PID); the daemon admits one connection per name\n"
    "  -b, --batch N       records per frame, 1 to 10000 (default 1)\n"
    "  -w, --wait SECS     wait up to SECS seconds for the socket to accept connections\n"
    "                      (default 0: try once)\n"
    "      --listen SECS   after the last answer, keep printing filters for SECS seconds\n"
    "                      (default 0; -1: until the daemon closes or Ctrl-C)\n"
    "      --filter-ack    answer each filter update with {\"kind\":\"filter\",\"success\":true}\n"
    "      --strict        exit with status 3 when the daemon refused any record\n"
    "  -h, --help          this text\n"
    "  -V, --version       the package version\n"
    "\n"
    "Exit status: 0 when every record was answered; 1 when the connection failed, the\n"
    "daemon did not admit the source or closed early; 2 for a usage error or a record\n"
    "that is not valid JSON; 3 with --strict when a record was refused.\n";

constexpr int kRefusedStatus = 3;
constexpr std::size_t kMaxBatch = 10000;
constexpr long kMaxSeconds = 24 * 3600;

struct Options {
  std::string socket_path = "./tally.sock";
  std::string source = std::string(kTool) + "-" + std::to_string(getpid());
  std::size_t batch = 1;
  long listen_seconds = 0;
  long wait_seconds = 0;
  bool filter_ack = false;
  bool strict = false;
  std::vector<std::string> records;
  bool from_stdin = true;
};

// Options, or the exit status when the process is to end (help, version, usage error).
std::variant<Options, int> parse_options(int argc, char** argv) {
  enum : int { kSource = 256, kListen, kFilterAck, kStrict };
  static const option kLong[] = {
      {"socket", required_argument, nullptr, 's'},
      {"source", required_argument, nullptr, kSource},
      {"batch", required_argument, nullptr, 'b'},
      {"wait", required_argument, nullptr, 'w'},
      {"listen", required_argument, nullptr, kListen},
      {"filter-ack", no_argument, nullptr, kFilterAck},
      {"strict", no_argument, nullptr, kStrict},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  auto bad_value = [](const char* name, const char* value, const char* wanted) {
    return cli::usage_error(kTool,
                            std::string("option '") + name + "': '" + value + "' is not " + wanted);
  };
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, ":s:b:w:hV", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case 's':
        options.socket_path = optarg;
        break;
      case kSource:
        if (*optarg == '\0') return bad_value("--source", optarg, "a source name");
        options.source = optarg;
        break;
      case 'b':
        if (auto n = cli::parse_integer<std::size_t>(optarg, 1, kMaxBatch)) {
          options.batch = *n;
        } else {
          return bad_value("--batch", optarg, "a whole number from 1 to 10000");
        }
        break;
      case 'w':
        if (auto n = cli::parse_integer<long>(optarg, 0, kMaxSeconds)) {
          options.wait_seconds = *n;
        } else {
          return bad_value("--wait", optarg, "a number of seconds from 0 to 86400");
        }
        break;
      case kListen:
        if (auto n = cli::parse_integer<long>(optarg, -1, kMaxSeconds)) {
          options.listen_seconds = *n;
        } else {
          return bad_value("--listen", optarg, "a number of seconds from -1 to 86400");
        }
        break;
      case kFilterAck:
        options.filter_ack = true;
        break;
      case kStrict:
        options.strict = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case 'V':
        cli::print_version(kTool);
        return 0;
      default:  // '?' or ':'
        return cli::usage_error(kTool, cli::refused_option(argv, optind, optopt, c == ':'));
    }
  }
  for (int i = optind; i < argc; ++i) options.records.emplace_back(argv[i]);
  options.from_stdin = options.records.empty();
  return options;
}

std::uint64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

class Client {
 public:
  Client(UniqueFd fd, bool filter_ack) : fd_(std::move(fd)), filter_ack_(filter_ack) {}

  bool send(Frame frame) {
    auto written = write_frame(std::move(frame), fd_);
    if (!written)
      std::fprintf(stderr, "tally_client: send failed: %s\n", render(written.error()).c_str());
    return written.has_value();
  }

  // Reads and prints one frame, waiting up to `timeout_ms` (-1: no limit). Returns
  // false when the connection ended or failed; `timed_out` tells a quiet wait apart.
  bool read_one(int timeout_ms, bool& timed_out) {
    timed_out = false;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0) {
      timed_out = true;
      return true;
    }
    if (ready < 0) return errno == EINTR;
    auto frame = try_read_frame(fd_);
    if (!frame) {
      if (frame.error().kind == FrameError::Kind::InvalidFrameType &&
          frame.error().frame_type == 0) {
        closed_ = true;
        std::puts("closed");
      } else {
        std::fprintf(stderr, "tally_client: read failed: %s\n", render(frame.error()).c_str());
      }
      std::fflush(stdout);
      return false;
    }
    print(*frame);
    return true;
  }

  std::size_t acks() const { return acks_; }
  std::size_t refused() const { return refused_; }
  bool ready() const { return ready_; }
  // Whether the daemon closed the connection between two frames.
  bool closed() const { return closed_; }

 private:
  void print(const Frame& frame) {
    if (frame.payload == kReadyNotice) {
      ready_ = true;
      std::puts("ready");
    } else if (auto ack = read_json<MessageAck>(frame.payload)) {
      ++acks_;
      if (!ack->success) ++refused_;
      std::printf("ack %s\n", write_json(*ack).c_str());
    } else if (auto filter = read_json<FilterFrame>(frame.payload)) {
      std::printf("filter %s\n", write_json(*filter).c_str());
      // The initial filter comes with the greeting; updates after it are answered.
      if (filter_ack_ && ++filters_ > 1)
        send(Frame::from_json(FilterAck{"filter", true, std::nullopt}));
    } else {
      std::printf("frame %.*s\n", static_cast<int>(frame.payload.size()), frame.payload.data());
    }
    std::fflush(stdout);
  }

  UniqueFd fd_;
  bool filter_ack_;
  bool ready_ = false;
  bool closed_ = false;
  int filters_ = 0;
  std::size_t acks_ = 0;
  std::size_t refused_ = 0;
};

// Connects to the socket at `path`; while it is missing or not yet listening, tries
// again every 100 ms for up to `wait_seconds`.
std::optional<UniqueFd> connect_to(const std::string& path, long wait_seconds) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "tally_client: socket path too long: %s\n", path.c_str());
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      std::fprintf(stderr, "tally_client: socket: %s\n", std::strerror(errno));
      return std::nullopt;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return fd;
    const int error = errno;
    const bool not_yet = error == ENOENT || error == ECONNREFUSED;
    if (!not_yet || std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "tally_client: cannot connect to %s: %s%s\n", path.c_str(),
                   std::strerror(error),
                   not_yet && wait_seconds == 0 ? " (--wait SECS waits for the daemon)" : "");
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  cli::keep_standard_streams_open();
  auto parsed = parse_options(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  auto* options = &std::get<Options>(parsed);
  auto fd = connect_to(options->socket_path, options->wait_seconds);
  if (!fd) return 1;
  Client client(std::move(*fd), options->filter_ack);

  if (!client.send(Frame::from_json(InitFrame{options->source}))) return 1;
  // The ready notice and the initial filter. The daemon closes the connection
  // instead when a client with the same source is connected.
  bool timed_out = false;
  bool admitted = true;
  while (admitted && !client.ready()) admitted = client.read_one(-1, timed_out);
  if (admitted) admitted = client.read_one(-1, timed_out);
  if (!admitted) {
    if (client.closed() && !client.ready()) {
      std::fprintf(stderr,
                   "tally_client: the daemon closed the connection before admitting source "
                   "\"%s\"; a client with that source may be connected (--source NAME)\n",
                   options->source.c_str());
    }
    return 1;
  }

  std::uint64_t seq = 0;
  ClientMessages batch;
  int status = 0;
  auto flush = [&]() -> bool {
    if (batch.empty()) return true;
    std::size_t expected = client.acks() + batch.size();
    if (!client.send(Frame::from_json(batch))) return false;
    batch.clear();
    while (client.acks() < expected) {
      if (!client.read_one(-1, timed_out)) return false;
    }
    return true;
  };
  auto add = [&](std::string_view text, std::size_t line) -> bool {
    auto payload = read_json<ClientPayload>(text);
    if (!payload) {
      std::fprintf(stderr, "tally_client: record %zu: %s\n", line,
                   payload.error().message().c_str());
      status = 2;
      return true;  // skipped
    }
    batch.push_back(ClientMessage{now_ms(), ++seq, std::move(*payload)});
    return batch.size() < options->batch || flush();
  };

  std::size_t line = 0;
  bool alive = true;
  if (options->from_stdin) {
    std::string text;
    while (alive && std::getline(std::cin, text)) {
      ++line;
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      alive = add(text, line);
    }
  } else {
    for (const std::string& text : options->records) {
      if (!(alive = add(text, ++line))) break;
    }
  }
  if (alive) alive = flush();
  if (!alive) return 1;
  if (client.refused() > 0) {
    std::fprintf(stderr, "tally_client: the daemon refused %zu of %zu records\n", client.refused(),
                 client.acks());
    if (options->strict && status == 0) status = kRefusedStatus;
  }

  if (options->listen_seconds != 0) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options->listen_seconds);
    for (;;) {
      int wait_ms = -1;
      if (options->listen_seconds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        wait_ms = static_cast<int>(left.count());
      }
      if (!client.read_one(wait_ms, timed_out)) break;
      if (timed_out) break;
    }
  }
  return status;
}
