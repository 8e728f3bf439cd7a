// tally_client: a developer client of the tally daemon's socket. Identifies with a
// source name, sends numbered metric records and prints what the daemon answers.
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
#include <vector>

#include "codec/frame.h"
#include "codec/records.h"

namespace {

using namespace tally;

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
    "Options:\n"
    "  --socket PATH    the daemon's socket_path (default ./tally.sock)\n"
    "  --source NAME    source name sent in the identification (default tally_client)\n"
    "  --batch N        records per frame (default 1); the daemon answers each one\n"
    "  --listen SECS    after the last answer, keep printing filters for SECS seconds\n"
    "                   (default 0; -1: until the daemon closes or Ctrl-C)\n"
    "  --filter-ack     answer each filter update with {\"kind\":\"filter\",\"success\":true}\n"
    "  --help           this text\n"
    "\n"
    "Exit status: 0 when every record was answered, 1 when the connection failed or\n"
    "closed early, 2 for a usage error or a record that is not valid JSON.\n";

struct Options {
  std::string socket_path = "./tally.sock";
  std::string source = "tally_client";
  std::size_t batch = 1;
  long listen_seconds = 0;
  bool filter_ack = false;
  std::vector<std::string> records;
  bool from_stdin = true;
};

template <typename T>
bool parse_number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--socket") {
      auto v = value();
      if (!v) return std::nullopt;
      options.socket_path = *v;
    } else if (arg == "--source") {
      auto v = value();
      if (!v) return std::nullopt;
      options.source = *v;
    } else if (arg == "--batch") {
      auto v = value();
      if (!v || !parse_number(*v, options.batch) || options.batch == 0) return std::nullopt;
    } else if (arg == "--listen") {
      auto v = value();
      if (!v || !parse_number(*v, options.listen_seconds)) return std::nullopt;
    } else if (arg == "--filter-ack") {
      options.filter_ack = true;
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else {
      options.records.emplace_back(arg);
      options.from_stdin = false;
    }
  }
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
  bool ready() const { return ready_; }

 private:
  void print(const Frame& frame) {
    if (frame.payload == kReadyNotice) {
      ready_ = true;
      std::puts("ready");
    } else if (auto ack = read_json<MessageAck>(frame.payload)) {
      ++acks_;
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
  int filters_ = 0;
  std::size_t acks_ = 0;
};

std::optional<UniqueFd> connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "tally_client: socket path too long: %s\n", path.c_str());
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "tally_client: cannot connect to %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return std::nullopt;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto fd = connect_to(options->socket_path);
  if (!fd) return 1;
  Client client(std::move(*fd), options->filter_ack);

  if (!client.send(Frame::from_json(InitFrame{options->source}))) return 1;
  // The ready notice and the initial filter.
  bool timed_out = false;
  while (!client.ready()) {
    if (!client.read_one(-1, timed_out)) return 1;
  }
  if (!client.read_one(-1, timed_out)) return 1;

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
