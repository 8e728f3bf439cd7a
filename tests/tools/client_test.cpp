// tally_client against the daemon of this build: --strict, --wait, a source unique
// per process, and the refusal of a second connection with the same source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;
using mfx::test::Child;
using tally::test::DaemonRun;

std::vector<std::string> client(const DaemonRun& run, std::vector<std::string> args) {
  // Puts --socket and this run's socket path before the caller's arguments, so every client talks
  // to the test's own daemon.
  args.insert(args.begin(), {"--socket", run.socket_path()});
  return mfx::test::target_command(TALLY_CLIENT_PATH, args);
}

class ClientTool : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.emplace(run_.start());
    // Tests connect only after the daemon has logged the chmod of its socket.
    ASSERT_TRUE(run_.wait_for_prefix("Successfully chmod 0660", 1, 60s));
  }
  void TearDown() override {
    // Stops the daemon only if SetUp got as far as starting it.
    if (daemon_) tally::test::stop_daemon(*daemon_);
  }
  DaemonRun run_;
  std::optional<Child> daemon_;
};

TEST_F(ClientTool, StrictStatusWhenARecordIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::string good = R"({"Name":"cpu","LI1":1})";
  const std::string refused = R"({"Name":"bad","RI6":7})";
  // Expected exit codes: without --strict a refused record still gives 0; with --strict, a refusal
  // gives 3 and input that is not JSON gives 2.
  const Case cases[] = {
      {"refused, not strict", {refused}, 0},
      {"refused, strict", {"--strict", good, refused}, 3},
      {"all accepted, strict", {"--strict", good, good}, 0},
      {"not JSON, strict", {"--strict", "{", refused}, 2},
  };
  for (const Case& c : cases) {
    auto outcome = mfx::test::run_to_end(client(run_, c.args));
    EXPECT_TRUE(outcome.status.exited) << c.name;
    EXPECT_EQ(outcome.status.code, c.status) << c.name << ": " << outcome.err;
  }
}

TEST_F(ClientTool, DefaultSourceIsUniquePerProcess) {
  // Two clients that stay connected at once, both admitted under their own names.
  Child first = Child::spawn(client(run_, {"--listen", "30"}));
  Child second = Child::spawn(client(run_, {"--listen", "30"}));
  for (Child* c : {&first, &second}) {
    // The daemon names each default source tally_client-<pid>, so both log lines appear only if
    // the two names differ.
    EXPECT_TRUE(
        run_.wait_for_line("Accepting connection from tally_client-" + std::to_string(c->pid())))
        << c->stderr_text();
  }
  for (Child* c : {&first, &second}) {
    // rfind from position 0 matches only at the start, so stdout must begin with the ready line.
    EXPECT_TRUE(mfx::test::eventually([&] { return c->stdout_text().rfind("ready\n", 0) == 0; }))
        << c->stdout_text();
    // SIGTERM goes to the client's process group, and the wait reaps the client before its Child
    // is destroyed.
    c->signal(SIGTERM);
    c->wait_for(30s);
  }
}

TEST_F(ClientTool, SecondConnectionOfASourceIsToldWhy) {
  Child first = Child::spawn(client(run_, {"--source", "modem", "--listen", "30"}));
  ASSERT_TRUE(run_.wait_for_line("Accepting connection from modem"));
  // While the first client still holds "modem", a second connection with that source must end with
  // status 1 and say why in its error output.
  auto second = mfx::test::run_to_end(client(run_, {"--source", "modem", "{\"Name\":\"x\"}"}));
  EXPECT_EQ(second.status.code, 1);
  EXPECT_NE(second.err.find("closed the connection before admitting source \"modem\""),
            std::string::npos)
      << second.err;
  first.signal(SIGTERM);
}

TEST(ClientToolWait, WaitsForTheSocketToAppear) {
  DaemonRun run;
  // No daemon is running yet, so without --wait the client fails with status 1, and its message
  // mentions --wait.
  auto no_wait = mfx::test::run_to_end(client(run, {"{\"Name\":\"x\"}"}));
  EXPECT_EQ(no_wait.status.code, 1);
  EXPECT_NE(no_wait.err.find("--wait"), std::string::npos) << no_wait.err;

  // This client is started before the daemon, so it must keep waiting for the socket until
  // run.start() creates it.
  Child waiting = Child::spawn(client(run, {"--wait", "60", "{\"Name\":\"x\"}"}));
  Child daemon = run.start();
  auto status = waiting.wait_for(90s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << waiting.stderr_text();
  EXPECT_NE(waiting.stdout_text().find("ack {\"success\":true,\"seq_number\":1}"),
            std::string::npos)
      << waiting.stdout_text();
  tally::test::stop_daemon(daemon);
}

}  // namespace
