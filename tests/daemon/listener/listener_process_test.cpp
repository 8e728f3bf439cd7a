// The real tally_daemon seen from its clients: greeting, acknowledgements, sequence
// rules, admission, relaying to a collector, the socket file, and hostile clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codec/frame.h"
#include "daemon_fixture.h"
#include "process.h"
#include "test_client.h"

#ifndef TALLY_IDLE_CLIENTS
#define TALLY_IDLE_CLIENTS 1000
#endif

namespace tally {
namespace {

using namespace std::chrono_literals;
using mfx::test::eventually;
using test::DaemonRun;
using test::TestClient;

ClientMessage message(std::uint64_t seq, std::string name = "metric") {
  return ClientMessage{seq * 10, seq, ClientPayload{.Name = std::move(name)}};
}

void stop(mfx::test::Child& daemon) {
  daemon.signal(SIGINT);
  auto status = daemon.wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(daemon.stderr_text().find("Sanitizer"), std::string::npos) << daemon.stderr_text();
}

TestClient admitted(const DaemonRun& run, const std::string& source) {
  auto c = TestClient::connect(run.socket_path(), 60s);
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->identify(source));
  return std::move(*c);
}

// The end of the stream with no frame before it. The daemon closes its descriptor once
// both threads of the connection have let go; bytes it never read then make the end a
// reset instead of an end of stream.
::testing::AssertionResult closed_by_daemon(TestClient& c) {
  auto frame = c.read_frame();
  if (frame) return ::testing::AssertionFailure() << "a frame came: " << frame->payload;
  const FrameError& e = frame.error();
  if ((e.kind == FrameError::Kind::InvalidFrameType && e.frame_type == 0) ||
      (e.kind == FrameError::Kind::Io && e.io.kind == IoErrorKind::ConnectionReset))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << render(e);
}

// Resident set of a process in KiB, from /proc.
long resident_kib(pid_t pid) { return mfx::test::proc_status(pid, "VmRSS:"); }

TEST(ListenerProcess, ProtocolOfOneConnection) {
  test::LoopbackCollector collector;
  DaemonRun run(
      DaemonRun::Settings{.buffer_size = 100, .relay_port = collector.port(), .verbose = true});
  auto daemon = run.start();

  auto c = TestClient::connect(run.socket_path(), 60s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send_frame(Frame::from_json(InitFrame{"modem"})));
  std::string greeting;
  std::string expected = std::string("\x01\x00\x00\x00\x0e{\"ready\":true}", 19) +
                         std::string("\x01\x00\x00\x00\x31", 5) +
                         R"({"NC":2147483647,"ND":2147483647,"NE":2147483647})";
  ASSERT_TRUE(eventually(
      [&] {
        char buffer[128];
        ssize_t n = ::recv(c->fd().get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) greeting.append(buffer, static_cast<std::size_t>(n));
        return greeting.size() >= expected.size();
      },
      30s));
  EXPECT_EQ(greeting, expected);
  ASSERT_TRUE(run.wait_for_line("Accepting connection from modem"));

  // Acknowledgements in order, a validation failure among them.
  ClientMessages batch{message(1), message(2), message(3)};
  batch[1].payload.RI6 = 4;
  ASSERT_TRUE(c->send_messages(batch));
  auto acks = c->read_acks(3);
  ASSERT_TRUE(acks);
  EXPECT_EQ((*acks)[0], (MessageAck{true, 1, std::nullopt}));
  EXPECT_EQ((*acks)[1], (MessageAck{false, 2, "InvalidRI6"}));
  EXPECT_EQ((*acks)[2], (MessageAck{true, 3, std::nullopt}));
  EXPECT_TRUE(
      run.wait_for_line("Invalid payload: Invalid RI6 value: : needs to be 40, 5, or 3 but is 4."));

  // A filter acknowledgement is relayed to the collector, with no answer.
  ASSERT_TRUE(c->send_filter_ack(FilterAck{"filter", false, "busy"}));
  ASSERT_TRUE(collector.wait_for_records(3, 60s));
  auto records = collector.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].starts_with(R"({"Name":"metric","DT":")")) << records[0];
  EXPECT_EQ(records[2], R"({"kind":"filter","success":false,"reason":"busy"})");

  // Sequence: 3 again closes the connection without an answer.
  ASSERT_TRUE(c->send_messages({message(3)}));
  EXPECT_TRUE(closed_by_daemon(*c));
  EXPECT_TRUE(run.wait_for_line("Invalid seq_number, closing connection"));
  // The source is free again at once.
  TestClient again = admitted(run, "modem");
  ASSERT_TRUE(again.send_messages({message(1)}));
  EXPECT_TRUE(again.read_acks(1));
  stop(daemon);
}

TEST(ListenerProcess, AdmissionRules) {
  DaemonRun run;
  auto daemon = run.start();
  TestClient first = admitted(run, "gps");
  auto duplicate = TestClient::connect(run.socket_path());
  ASSERT_TRUE(duplicate);
  ASSERT_TRUE(duplicate->send_frame(Frame::from_json(InitFrame{"gps"})));
  EXPECT_TRUE(closed_by_daemon(*duplicate));
  EXPECT_TRUE(run.wait_for_line("Source already connected, closing connection"));

  // A first frame that is not an InitFrame is consumed; the client goes on unnamed.
  auto unnamed = TestClient::connect(run.socket_path());
  ASSERT_TRUE(unnamed);
  ASSERT_TRUE(unnamed->send_messages({message(1)}));
  auto ready = unnamed->read_frame();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->payload, kReadyNotice);
  ASSERT_TRUE(unnamed->read_filter());
  ASSERT_TRUE(unnamed->send_messages({message(1)}));
  EXPECT_TRUE(unnamed->read_acks(1));
  EXPECT_TRUE(run.wait_for_line("Accepting connection from "));

  ASSERT_TRUE(first.send_messages({message(1)}));
  EXPECT_TRUE(first.read_acks(1));
  stop(daemon);
}

TEST(ListenerProcess, SocketFileModeAndLeftover) {
  DaemonRun run;
  mfx::test::write_file(run.socket_path(), "left over from an earlier run", 0644);
  auto daemon = run.start();
  ASSERT_TRUE(run.wait_for_line("Successfully chmod 0660 " + run.socket_path(), 1, 60s));
  struct stat info {};
  ASSERT_EQ(::stat(run.socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  TestClient c = admitted(run, "file");
  stop(daemon);
}

TEST(ListenerProcess, AnUnusablePathLeavesTheRestRunning) {
  struct Case {
    std::string path;  // appended to the scratch directory and "/" when not empty
    std::string logged;
  };
  const Case cases[] = {
      {"108 bytes", "Couldn't bind: path must be shorter than SUN_LEN"},
      {"", "Couldn't bind: path must not be empty"},
  };
  for (const Case& c : cases) {
    DaemonRun run;
    std::string path;
    if (!c.path.empty()) {
      std::string base = run.dir() + "/";
      path = base + std::string(108 - base.size(), 's');
      ASSERT_EQ(path.size(), 108u);
    }
    mfx::test::write_file(
        run.config_path(),
        R"({"socket_path":")" + path +
            R"(","mqtt_host":"h","buffer_size":1,"relay_port":1,"verbose":true})");
    auto daemon = run.start();
    EXPECT_TRUE(run.wait_for_line(c.logged, 1, 60s)) << c.logged;
    EXPECT_TRUE(daemon.running());
    stop(daemon);
    auto lines = run.log_texts();
    EXPECT_EQ(lines.back(), "Shutdown complete.");
    EXPECT_EQ(tally::test::count_prefix(run.log(), "Failed to chmod 0660"), 0) << c.logged;
  }
}

// Each hostile peer is closed; the daemon keeps serving a well-behaved client.
TEST(ListenerProcess, HostileClientsLeaveOthersServed) {
  DaemonRun run;
  auto daemon = run.start();
  TestClient good = admitted(run, "good");
  long resident_before = resident_kib(daemon.pid());

  struct Case {
    const char* name;
    std::string bytes;
    bool stop_writing;
    const char* logged;  // prefix of the error line
  };
  const Case cases[] = {
      {"announces 4294967295 bytes", std::string("\x01\xff\xff\xff\xff", 5), false,
       "Lock try_read_frame unexpected error Io(Custom { kind: InvalidData"},
      {"type byte 7", std::string("\x07\x00\x00\x00\x02[]", 7), false,
       "Lock try_read_frame unexpected error InvalidFrameType(7)"},
      {"stops inside a frame", std::string("\x01\x00\x00\x01\x00[", 6), true,
       "Lock try_read_frame unexpected error Io(Custom { kind: UnexpectedEof"},
      {"garbage", "GET / HTTP/1.1\r\n\r\n", false,
       "Lock try_read_frame unexpected error InvalidFrameType(71)"},
      {"framed garbage", std::string("\x01\x00\x00\x00\x05\xff\xfe\x00zz", 10), false,
       "Closing connection: Json(\"Invalid value"},
  };
  std::uint64_t seq = 0;
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestClient bad = admitted(run, "bad-" + std::to_string(++n));
    ASSERT_EQ(::send(bad.fd().get(), k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(k.bytes.size()));
    if (k.stop_writing) ::shutdown(bad.fd().get(), SHUT_WR);
    EXPECT_TRUE(closed_by_daemon(bad));
    EXPECT_TRUE(run.wait_for_prefix(k.logged));
    ASSERT_TRUE(good.send_messages({message(++seq)}));
    EXPECT_TRUE(good.read_acks(1));
  }
  // No memory was taken for the announced 4 GiB (generous bound: emulators and
  // sanitizers move the figure).
  long resident_after = resident_kib(daemon.pid());
  ASSERT_GT(resident_before, 0);
  EXPECT_LT(resident_after - resident_before, 64 * 1024);

  // A client that never reads its acknowledgements fills the socket and stalls only
  // its own connection.
  TestClient deaf = admitted(run, "deaf");
  int small = 8 * 1024;
  ::setsockopt(deaf.fd().get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ClientMessages batch;
  for (std::uint64_t i = 1; i <= 300; ++i) batch.push_back(message(i));
  std::string payload = write_json(batch);
  std::string wire =
      std::string{'\x01', static_cast<char>(payload.size() >> 24),
                  static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                  static_cast<char>(payload.size())} +
      payload;
  int frames = 0;
  for (; frames < 40; ++frames) {
    if (::send(deaf.fd().get(), wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
    // Each frame restarts at 1, which is always a valid sequence number.
  }
  EXPECT_GT(frames, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(good.send_messages({message(++seq)}));
    EXPECT_TRUE(good.read_acks(1));
  }
  TestClient late = admitted(run, "late");
  ASSERT_TRUE(late.send_messages({message(1)}));
  EXPECT_TRUE(late.read_acks(1));
  stop(daemon);
}

// The developer client tool against the daemon: numbered records from the command
// line and from standard input, each answer printed.
TEST(ListenerProcess, ClientToolPrintsAnswers) {
  DaemonRun run;
  auto daemon = run.start();
  ASSERT_TRUE(TestClient::connect(run.socket_path(), 60s));  // the socket is up
  std::vector<std::string> command;
  if (const char* emulator = std::getenv("MFX_TARGET_EMULATOR");
      emulator != nullptr && *emulator != '\0') {
    command.push_back(emulator);
  }
  command.push_back(TALLY_CLIENT_PATH);
  for (const char* arg : {"--socket", "", "--source", "tool"}) command.push_back(arg);
  command[command.size() - 3] = run.socket_path();

  auto args = command;
  args.push_back(R"({"Name":"cpu","LI1":42})");
  args.push_back(R"({"Name":"","RI6":5})");
  auto child = mfx::test::Child::spawn(args);
  auto status = child.wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << child.stderr_text();
  EXPECT_EQ(child.stdout_text(),
            "ready\n"
            "filter {\"NC\":2147483647,\"ND\":2147483647,\"NE\":2147483647}\n"
            "ack {\"success\":true,\"seq_number\":1}\n"
            "ack {\"success\":false,\"seq_number\":2,\"error\":\"EmptyName\"}\n");

  // The same source again: it is admitted once the daemon has seen the first one go.
  ASSERT_TRUE(run.wait_for_prefix("Lock try_read_frame unexpected error", 1));
  auto batch = command;
  batch.push_back("--batch");
  batch.push_back("2");
  auto piped = mfx::test::Child::spawn(
      batch, {}, std::string("{\"Name\":\"a\"}\n\n{\"Name\":\"b\"}\n{\"Name\":\"c\"}\n{\"x\n"));
  status = piped.wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);  // the last line is not JSON: skipped and reported
  EXPECT_NE(piped.stderr_text().find("record 5: "), std::string::npos) << piped.stderr_text();
  std::string out = piped.stdout_text();
  for (const char* line :
       {"ack {\"success\":true,\"seq_number\":1}\n", "ack {\"success\":true,\"seq_number\":2}\n",
        "ack {\"success\":true,\"seq_number\":3}\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  EXPECT_TRUE(run.wait_for_line("Accepting connection from tool", 2));
  stop(daemon);
}

// Many idle clients: each has a connection thread and a filter thread with small
// stacks; a 32-bit daemon must still accept and serve one more.
TEST(ListenerProcess, ThousandIdleConnections) {
  const int clients = TALLY_IDLE_CLIENTS;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < static_cast<rlim_t>(clients) + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(clients) + 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);  // the daemon inherits it
  }
  DaemonRun run(DaemonRun::Settings{.buffer_size = 10, .relay_port = 1, .verbose = false});
  auto daemon = run.start();
  std::vector<TestClient> idle;
  idle.reserve(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    auto c = TestClient::connect(run.socket_path(), 60s);
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(c->send_frame(Frame::from_json(InitFrame{"idle-" + std::to_string(i)})));
    idle.push_back(std::move(*c));
  }
  for (int i = 0; i < clients; ++i) {
    auto ready = idle[static_cast<std::size_t>(i)].read_frame();
    ASSERT_TRUE(ready) << i << " " << render(ready.error());
    ASSERT_EQ(ready->payload, kReadyNotice) << i;
    ASSERT_TRUE(idle[static_cast<std::size_t>(i)].read_filter()) << i;
  }
  ASSERT_TRUE(run.wait_for_prefix("Accepting connection from idle-", clients, 60s));
  TestClient busy = admitted(run, "busy");
  ASSERT_TRUE(busy.send_messages({message(1), message(2)}));
  EXPECT_TRUE(busy.read_acks(2));
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.stderr_text(), "");
  stop(daemon);
}

}  // namespace
}  // namespace tally
