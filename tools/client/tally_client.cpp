// tally_client: a developer client of the tally daemon's socket. Identifies with a
// source name, sends numbered metric records and prints what the daemon answers.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/records.h"
#include "tally/client.h"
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
// Most JSON bytes the client library buffers for the tool: one frame's worth, as the
// daemon takes it (4 MiB) less room for the envelopes.
constexpr unsigned kFrameBytes = 4u * 1024u * 1024u - 64u * 1024u;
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

// What the daemon sent, as the observer of the client library saw it on the
// library's thread; the main thread waits on it.
class Session {
 public:
  Session(const Options& options) : options_(options) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(options.wait_seconds);
  }

  static void observe(void* context, const tally_event* event) {
    static_cast<Session*>(context)->on_event(*event);
  }
  void attach(tally_client* client) {
    std::lock_guard lock(mutex_);
    client_ = client;
  }

  // Waits until the daemon admitted the source or the attempt failed; true if admitted.
  bool wait_for_admission() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_ || given_up_ || lost_; });
    return ready_ && !lost_;
  }
  // Waits up to `seconds` (-1: no limit) or until the connection ends.
  void listen(long seconds) {
    std::unique_lock lock(mutex_);
    auto ended = [&] { return lost_; };
    if (seconds < 0) {
      changed_.wait(lock, ended);
    } else {
      changed_.wait_for(lock, std::chrono::seconds(seconds), ended);
    }
  }

  std::size_t acks() {
    std::lock_guard lock(mutex_);
    return acks_;
  }
  std::size_t refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  // Whether the daemon closed the connection before its ready notice.
  bool refused_admission() {
    std::lock_guard lock(mutex_);
    return lost_ && closed_ && !ready_;
  }

 private:
  void on_event(const tally_event& event) {
    std::lock_guard lock(mutex_);
    std::string_view text(event.text, event.text_length);
    switch (event.kind) {
      case TALLY_EVENT_CONNECT_FAILED:
        on_connect_failed(event.error, text);
        break;
      case TALLY_EVENT_READY:
        ready_ = true;
        std::puts("ready");
        break;
      case TALLY_EVENT_FILTER:
        std::printf("filter %s\n", write_json(FilterFrame{event.nc, event.nd, event.ne}).c_str());
        // The initial filter comes with the greeting; updates after it are answered.
        if (options_.filter_ack && ++filters_ > 1 && client_ != nullptr)
          tally_filter_ack(client_, "filter", 1, nullptr);
        break;
      case TALLY_EVENT_ACK: {
        MessageAck ack{event.success != 0, event.seq_number, std::nullopt};
        if (!ack.success) ack.error = std::string(text);
        ++acks_;
        if (!ack.success) ++refused_;
        std::printf("ack %s\n", write_json(ack).c_str());
        break;
      }
      case TALLY_EVENT_FRAME:
        std::printf("frame %.*s\n", static_cast<int>(text.size()), text.data());
        break;
      case TALLY_EVENT_DISCONNECTED:
        lost_ = true;
        if (event.error == 0) {
          closed_ = true;
          std::puts("closed");
        } else {
          std::fprintf(stderr, "tally_client: %.*s\n", static_cast<int>(text.size()), text.data());
        }
        break;
    }
    std::fflush(stdout);
    changed_.notify_all();
  }

  // While the socket is missing or not yet listening, the library tries again until
  // the --wait time has passed.
  void on_connect_failed(int error, std::string_view call) {
    const bool not_yet = error == ENOENT || error == ECONNREFUSED;
    if (given_up_ || (not_yet && std::chrono::steady_clock::now() < deadline_)) return;
    given_up_ = true;
    if (call == "socket") {
      std::fprintf(stderr, "tally_client: socket: %s\n", std::strerror(error));
      return;
    }
    std::fprintf(
        stderr, "tally_client: cannot connect to %s: %s%s\n", options_.socket_path.c_str(),
        std::strerror(error),
        not_yet && options_.wait_seconds == 0 ? " (--wait SECS waits for the daemon)" : "");
  }

  const Options& options_;
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable changed_;
  tally_client* client_ = nullptr;  // guarded by mutex_
  bool ready_ = false;              // guarded by mutex_
  bool given_up_ = false;           // guarded by mutex_
  bool lost_ = false;               // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
  int filters_ = 0;                 // guarded by mutex_
  std::size_t acks_ = 0;            // guarded by mutex_
  std::size_t refused_ = 0;         // guarded by mutex_
};

// Closes the library's client when the tool ends, however it ends.
struct ClientCloser {
  void operator()(tally_client* client) const { tally_close(client); }
};
using ClientHandle = std::unique_ptr<tally_client, ClientCloser>;

}  // namespace

int main(int argc, char** argv) {
  cli::keep_standard_streams_open();
  auto parsed = parse_options(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  auto* options = &std::get<Options>(parsed);

  // One connection, frames of exactly --batch records: the library holds a partial
  // frame until the tool flushes, and stops at the end of the connection.
  Session session(*options);
  tally_options settings{};
  settings.size = sizeof settings;
  settings.frame_records = static_cast<unsigned>(options->batch);
  settings.buffer_records = static_cast<unsigned>(options->batch);
  settings.buffer_bytes = kFrameBytes;
  settings.gather = 1;
  settings.single_connection = 1;
  settings.observer = &Session::observe;
  settings.observer_context = &session;
  ClientHandle client(
      tally_open_with(options->socket_path.c_str(), options->source.c_str(), &settings));
  if (!client) {
    if (errno == ENAMETOOLONG) {
      std::fprintf(stderr, "tally_client: socket path too long: %s\n",
                   options->socket_path.c_str());
    } else {
      std::fprintf(stderr, "tally_client: %s\n", std::strerror(errno));
    }
    return 1;
  }
  session.attach(client.get());
  if (!session.wait_for_admission()) {
    if (session.refused_admission()) {
      std::fprintf(stderr,
                   "tally_client: the daemon closed the connection before admitting source "
                   "\"%s\"; a client with that source may be connected (--source NAME)\n",
                   options->source.c_str());
    }
    return 1;
  }

  int status = 0;
  std::size_t queued = 0;
  // Waits for the answers to every queued record; false when the connection ended.
  auto flush = [&]() -> bool {
    if (queued == 0) return true;
    queued = 0;
    return tally_flush(client.get(), -1) >= 0;
  };
  auto add = [&](const std::string& text, std::size_t line) -> bool {
    // The library reads records by the same rules; the codec here gives the reason.
    auto payload = read_json<ClientPayload>(text);
    if (!payload) {
      std::fprintf(stderr, "tally_client: record %zu: %s\n", line,
                   render(payload.error()).c_str());
      status = 2;
      return true;  // skipped
    }
    int sent = tally_send(client.get(), text.c_str());
    if (sent == -ENOBUFS) {
      // More bytes than one frame takes: what is queued goes first.
      if (!flush()) return false;
      sent = tally_send(client.get(), text.c_str());
    }
    if (sent != 0) {
      std::fprintf(stderr, "tally_client: record %zu: %s\n", line, std::strerror(-sent));
      if (sent == -ENOTCONN) return false;
      status = 2;
      return true;  // skipped: larger than a frame
    }
    return ++queued < options->batch || flush();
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
  if (session.refused() > 0) {
    std::fprintf(stderr, "tally_client: the daemon refused %zu of %zu records\n", session.refused(),
                 session.acks());
    if (options->strict && status == 0) status = kRefusedStatus;
  }

  if (options->listen_seconds != 0) session.listen(options->listen_seconds);
  return status;
}
