// tally_daemon as a process: configuration failures, the start-up lines, verbose
// on and off, shutdown on SIGINT and the default action of SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "daemon_fixture.h"

namespace {

using namespace std::chrono_literals;
using mfx::test::Child;
using tally::test::DaemonRun;

// Each case runs the daemon in its own scratch directory with LOGCAT_FILE pointing there. It then
// checks three things together: exit code 101, standard error beginning with the message, the path
// as the daemon was given it and the start of the underlying error, and a log that stays empty.
TEST(DaemonProcessTest, ConfigurationFailuresExitWith101AndLogNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nullopt: no config.json in the working directory
    bool pass_path;
    std::string message;  // then ": ", the path as given, ": "
    std::string error;    // start of the underlying error
  };
  // Cases with an empty `error` only require some underlying text after the prefix. The last case
  // passes no path while a config.json exists, so the default ./config.json is read and rejected
  // for its repeated field.
  const Case cases[] = {
      {"no argument, no ./config.json", std::nullopt, false, "Can't open config file",
       "No such file"},
      {"not UTF-8", std::string("{\"socket_path\":\"\xc3\x28\"}"), true,
       "Unable to read config file", ""},
      {"missing mqtt_host",
       std::string(R"({"socket_path":"/s","buffer_size":1,"relay_port":1,"verbose":true})"), true,
       "Invalid config file", "missing field `mqtt_host`"},
      {"default path, verbose twice",
       std::string(R"({"socket_path":"/s","mqtt_host":"m","buffer_size":1,"relay_port":1,)"
                   R"("verbose":true,"verbose":true})"),
       false, "Invalid config file", ""},
  };
  for (const auto& c : cases) {
    mfx::test::TempDir dir;
    std::string log_path = dir.path() + "/logcat";
    if (c.config) mfx::test::write_file(dir.path() + "/config.json", *c.config);
    // The daemon runs in `dir`, where "./config.json" is looked for by default.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path()};
    // The daemon command goes after the directory, so inside the shell $0 is the directory and
    // "$@" is the daemon with its arguments. exec replaces the shell, so the status and standard
    // error seen below are the daemon's own.
    for (auto& arg : tally::test::daemon_command(
             c.pass_path ? std::vector<std::string>{dir.path() + "/config.json"}
                         : std::vector<std::string>{})) {
      argv.push_back(arg);
    }
    Child child = Child::spawn(argv, {{"LOGCAT_FILE", log_path}});
    auto status = child.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_TRUE(status->exited) << c.name;
    EXPECT_EQ(status->code, 101) << c.name;
    std::string err = child.stderr_text();
    const std::string prefix = c.message + ": " +
                               (c.pass_path ? dir.path() + "/config.json" : "./config.json") +
                               ": " + c.error;
    // rfind(prefix, 0) is 0 only when err starts with prefix. The next check wants at least two
    // more characters, so even with an empty `error` some underlying error text must follow the
    // final ": ".
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << c.name << ": " << err;
    EXPECT_GT(err.size(), prefix.size() + 1) << "no underlying error: " << err;
    // Configuration failures are reported on standard error only; the log file must have no
    // content.
    EXPECT_EQ(mfx::test::read_file(log_path), "") << c.name;
  }
}

TEST(DaemonProcessTest, JsonErrorsNameLineAndColumn) {
  DaemonRun run;
  mfx::test::write_file(run.config_path(), "{\n  \"socket_path\": 5\n}");
  Child child = run.start();
  auto status = child.wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 101);
  std::string err = child.stderr_text();
  EXPECT_EQ(err.rfind("Invalid config file: ", 0), 0u) << err;
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
  EXPECT_NE(err.find("column"), std::string::npos) << err;
}

TEST(DaemonProcessTest, StartupLinesWithVerboseOnAndOff) {
  for (bool verbose : {true, false}) {
    // Designated initializers keep the other defaults: buffer_size 100 and relay_port 1.
    DaemonRun run(DaemonRun::Settings{.verbose = verbose});
    Child child = run.start();
    std::string config_line = "Loaded configuration file from " + run.config_path() +
                              ", verbose mode: " + (verbose ? "true" : "false");
    // Waiting for this line before signalling makes sure start-up has logged its configuration
    // before the interrupt arrives.
    ASSERT_TRUE(run.wait_for_line(config_line)) << verbose;
    // The relay's first attempt shows that start-up has gone past the broker.
    if (verbose) {
      ASSERT_TRUE(run.wait_for_prefix("Trying to connect to the socket on port "));
    }
    child.signal(SIGINT);
    auto status = child.wait_for(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(tally::test::has_sanitizer_report(child)) << child.stderr_text();

    auto lines = run.log();
    // The banner and the configuration line must be the first two lines, in that order, with the
    // banner naming the child's own pid.
    ASSERT_GE(lines.size(), 2u);
    std::string banner = "Starting tally daemon 1.013, pid is " + std::to_string(child.pid());
    EXPECT_EQ(lines[0].text, banner);
    EXPECT_EQ(lines[0].priority, 'I');
    EXPECT_EQ(lines[0].tag, "TallyDaemon");
    EXPECT_EQ(lines[0].pid, child.pid());
    EXPECT_EQ(lines[1].text, config_line);
    EXPECT_EQ(lines[1].priority, 'I');
    // Quiet mode may write no 'D' line at all. In verbose mode the broker lines follow the
    // configuration line directly, with new_shared() before new().
    int debug_lines = 0;
    for (const auto& line : lines) debug_lines += line.priority == 'D' ? 1 : 0;
    EXPECT_EQ(tally::test::count(lines, "MessageBroker::new()"), verbose ? 1 : 0);
    EXPECT_EQ(tally::test::count(lines, "MessageBroker::new_shared()"), verbose ? 1 : 0);
    if (!verbose) {
      EXPECT_EQ(debug_lines, 0);
    } else {
      EXPECT_EQ(lines[2].text, "MessageBroker::new_shared()");
      EXPECT_EQ(lines[3].text, "MessageBroker::new()");
    }
  }
}

// The time from the first interrupt to the exit is measured. The log must hold each shutdown line
// once, with "Broadcasting Shutdown" between start and completion.
TEST(DaemonProcessTest, SigintShutsDownAfterOneSecondWithStatusZero) {
  DaemonRun run;
  Child child = run.start();
  ASSERT_TRUE(run.wait_for_prefix("Loaded configuration file from "));
  auto sent = std::chrono::steady_clock::now();
  child.signal(SIGINT);
  ASSERT_TRUE(run.wait_for_line("Starting shutdown of tally daemon"));
  child.signal(SIGINT);  // a second interrupt during shutdown changes nothing
  auto status = child.wait_for(60s);
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(tally::test::has_sanitizer_report(child)) << child.stderr_text();
  // The settle time is a sleep, so this is a lower bound only.
  EXPECT_GE(ended - sent, 1s);

  auto texts = run.log_texts();
  auto first = std::find(texts.begin(), texts.end(), "Starting shutdown of tally daemon");
  auto last = std::find(texts.begin(), texts.end(), "Shutdown complete.");
  ASSERT_NE(first, texts.end());
  ASSERT_NE(last, texts.end());
  // The iterators compare positions in the log, so the shutdown must be logged as starting before
  // it is logged as complete.
  EXPECT_LT(first, last);
  EXPECT_EQ(tally::test::count(run.log(), "Shutdown complete."), 1);
  EXPECT_EQ(tally::test::count(run.log(), "Shutting down queue manager thread"), 1);
  // The search runs only between the two shutdown lines, so a broadcast logged outside that span
  // does not count.
  EXPECT_NE(std::find(first, last, "Broadcasting Shutdown"), last);
}

// SIGTERM keeps its default action, so the process dies by the signal: status reports the signal
// rather than an exit code, and no shutdown line is logged.
TEST(DaemonProcessTest, SigtermEndsAtOnceWithoutTheShutdownSequence) {
  DaemonRun run;
  Child child = run.start();
  ASSERT_TRUE(run.wait_for_prefix("Loaded configuration file from "));
  child.signal(SIGTERM);
  auto status = child.wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_EQ(tally::test::count(run.log(), "Starting shutdown of tally daemon"), 0);
  EXPECT_EQ(tally::test::count(run.log(), "Shutdown complete."), 0);
}

}  // namespace
