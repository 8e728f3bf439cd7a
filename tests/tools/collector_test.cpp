// tally_collector as a process: the real port for 0, typed filters checked before they
// are sent, a reconnection seen by the next poll, and standard input that ends or is
// missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "base/fd.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using mfx::test::Child;
using tally::UniqueFd;

// The collector on port 0 with standard input from `input` (a shell redirection).
Child start_collector(const std::string& input) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + input, "sh"};
  for (auto& arg : mfx::test::target_command(TALLY_COLLECTOR_PATH, {"0"})) argv.push_back(arg);
  return Child::spawn(argv);
}

// The port from "tally_collector: listening on 127.0.0.1:PORT".
std::optional<int> listening_port(const Child& collector) {
  std::optional<int> port;
  mfx::test::eventually(
      [&] {
        unsigned value = 0;
        auto at = collector.stderr_text().find("127.0.0.1:");
        if (at == std::string::npos ||
            std::sscanf(collector.stderr_text().c_str() + at, "127.0.0.1:%u", &value) != 1)
          return false;
        port = static_cast<int>(value);
        return true;
      },
      30s);
  return port;
}

UniqueFd connect_to(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return UniqueFd();
  return fd;
}

// Bytes that arrive on `fd` within `wait`.
std::string received(const UniqueFd& fd, std::chrono::milliseconds wait) {
  std::string bytes;
  pollfd p{fd.get(), POLLIN, 0};
  while (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    char buffer[256];
    ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.back() == '\n') wait = 200ms;  // a whole line: only look for more briefly
  }
  return bytes;
}

void send_text(const UniqueFd& fd, const std::string& text) {
  ASSERT_EQ(send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

class CollectorWithTypedFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = dir_.path() + "/filters";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    collector_.emplace(start_collector("<>\"" + fifo_ + "\""));
    auto port = listening_port(*collector_);
    ASSERT_TRUE(port) << collector_->stderr_text();
    ASSERT_NE(*port, 0);
    port_ = *port;
    // The test's own writing end keeps the named pipe open.
    typing_ = UniqueFd(open(fifo_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(typing_.valid());
  }
  void type(const std::string& text) {
    ASSERT_EQ(write(typing_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  mfx::test::TempDir dir_;
  std::string fifo_;
  std::optional<Child> collector_;
  UniqueFd typing_;
  int port_ = 0;
};

TEST_F(CollectorWithTypedFilters, OnlyFilterObjectsAreSentAndInCompactForm) {
  UniqueFd daemon = connect_to(port_);
  ASSERT_TRUE(daemon.valid());
  ASSERT_TRUE(mfx::test::eventually(
      [&] { return collector_->stderr_text().find("daemon connected") != std::string::npos; }));
  type("hello\n{\"NC\":1}\n[1,2]x\n\n{ \"NC\": 1, \"ND\": 2, \"NE\": 3 }\r\n");
  EXPECT_EQ(received(daemon, 10s), "{\"NC\":1,\"ND\":2,\"NE\":3}\n");
  ASSERT_TRUE(mfx::test::eventually(
      [&] { return collector_->stderr_text().find("sent filter") != std::string::npos; }));
  const std::string err = collector_->stderr_text();
  std::size_t refused = 0;
  for (std::size_t at = 0; (at = err.find("not a filter, not sent", at)) != std::string::npos; ++at)
    ++refused;
  EXPECT_EQ(refused, 3u) << err;
}

TEST_F(CollectorWithTypedFilters, ReconnectionGoesBackToPollAndKeepsTheOldRecords) {
  UniqueFd first = connect_to(port_);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(mfx::test::eventually(
      [&] { return collector_->stderr_text().find("daemon connected") != std::string::npos; }));
  // While the collector is stopped, the old connection gets a record and ends and the
  // new one arrives: one poll then sees both.
  collector_->signal(SIGSTOP);
  send_text(first, "{\"Name\":\"before\"}\n ");
  first.reset();
  UniqueFd second = connect_to(port_);
  ASSERT_TRUE(second.valid());
  type("{\"NC\":7,\"ND\":8,\"NE\":9}\n");
  collector_->signal(SIGCONT);
  // The new connection sends nothing, yet the typed filter reaches it.
  EXPECT_EQ(received(second, 10s), "{\"NC\":7,\"ND\":8,\"NE\":9}\n");
  EXPECT_TRUE(mfx::test::eventually([&] {
    return collector_->stdout_text().find("{\"Name\":\"before\"}\n") != std::string::npos;
  })) << collector_->stdout_text();
}

TEST(Collector, GoesOnWhenStandardInputEndsOrIsMissing) {
  for (const char* input : {"</dev/null", "<&-"}) {
    Child collector = start_collector(input);
    auto port = listening_port(collector);
    ASSERT_TRUE(port) << input << ": " << collector.stderr_text();
    UniqueFd daemon = connect_to(*port);
    ASSERT_TRUE(daemon.valid());
    send_text(daemon, "{\"Name\":\"a\"}\n {\"Name\":\"b\"}\n ");
    EXPECT_TRUE(mfx::test::eventually([&] {
      return collector.stdout_text() == "{\"Name\":\"a\"}\n{\"Name\":\"b\"}\n";
    })) << input
        << ": " << collector.stdout_text();
    EXPECT_TRUE(collector.running()) << input;
  }
}

// State letter of a process in /proc (T: stopped).
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(Collector, RunsInTheBackgroundOfATerminal) {
  // A terminal whose foreground is its session leader; the collector runs in a
  // process group of its own there, as a shell's background job does, while a line
  // waits on the terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  UniqueFd terminal(master);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  mfx::test::TempDir dir;
  const std::string out = dir.path() + "/out";
  const std::string err = dir.path() + "/err";
  int pids[2];
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  auto argv_strings = mfx::test::target_command(TALLY_COLLECTOR_PATH, {"0"});
  std::vector<char*> argv;
  for (auto& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    setsid();
    int tty = open(slave.c_str(), O_RDWR);  // becomes the session's terminal
    if (tty < 0) _exit(1);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);  // a background job
      dup2(tty, 0);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    (void)!write(pipe_fds[1], &job, sizeof job);
    pause();  // keeps the session and its terminal until killed
    _exit(0);
  }
  pids[0] = leader;
  pid_t job = -1;
  ASSERT_EQ(read(pipe_fds[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  pids[1] = job;
  struct Reaper {
    int* pids;
    ~Reaper() {
      for (int i = 1; i >= 0; --i) {
        kill(pids[i], SIGKILL);
        waitpid(pids[i], nullptr, 0);
      }
    }
  } reaper{pids};

  unsigned port = 0;
  ASSERT_TRUE(mfx::test::eventually([&] {
    std::string text = mfx::test::read_file(err);
    auto at = text.find("127.0.0.1:");
    return at != std::string::npos && std::sscanf(text.c_str() + at, "127.0.0.1:%u", &port) == 1;
  }));
  const std::string typed = "{\"NC\":1,\"ND\":2,\"NE\":3}\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  UniqueFd daemon = connect_to(static_cast<int>(port));
  ASSERT_TRUE(daemon.valid());
  send_text(daemon, "{\"Name\":\"bg\"}\n ");
  EXPECT_TRUE(mfx::test::eventually([&] {
    return mfx::test::read_file(out) == "{\"Name\":\"bg\"}\n";
  })) << "state "
      << process_state(job) << ", stderr: " << mfx::test::read_file(err);
  EXPECT_NE(process_state(job), 'T');
  // The line on the terminal is not the collector's while it runs in the background.
  EXPECT_EQ(received(daemon, std::chrono::milliseconds(300)), "");
}

}  // namespace
