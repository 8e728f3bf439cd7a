// The process logger: priorities, minimum level, target kept out of the text, and
// messages below the level costing neither formatting nor allocation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "log_capture.h"
#include "process.h"
#include "runtime/log.h"

// Counts every allocation of this test program. The replacement pair uses malloc and
// free; gcc cannot see that they belong together once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Incremented by the replacement operator new from any thread; the tests only compare totals taken
// before and after.
std::atomic<long> g_allocations{0};
}
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request is raised to one byte so each call gets its own non-null block. A malloc
  // failure becomes std::bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both delete forms free the malloc'd block; the sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tally::log::Level;
using tally::test::LogCapture;
using tally::test::LogLine;

// A value whose rendering is counted, standing in for a large payload rendering.
struct Expensive {
  int id;
};
// Counts renderings. g_evaluated counts make_expensive calls, so the two tell apart skipping
// argument evaluation and skipping only formatting.
std::atomic<int> g_formatted{0};
std::atomic<int> g_evaluated{0};

Expensive make_expensive(int id) {
  g_evaluated.fetch_add(1);
  return Expensive{id};
}

}  // namespace

// parse accepts only an empty format spec. The doubled braces print literally, so id 7 renders as
// "Expensive { id: 7 }".
template <>
struct fmt::formatter<Expensive> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Context>
  auto format(const Expensive& value, Context& ctx) const {
    g_formatted.fetch_add(1);
    return fmt::format_to(ctx.out(), "Expensive {{ id: {} }}", value.id);
  }
};

namespace {

// capture_ is declared after dir_ and so is built once the directory exists. TearDown uninstalls
// the logger so that each test starts with none installed.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { tally::log::uninstall(); }
  mfx::test::TempDir dir_;
  LogCapture capture_{dir_.path()};
};

// One message per level, each with a different target. Trace never appears in any expected result.
void log_each_level(int n) {
  TALLY_LOG_ERROR(tally::log::kQueue, "error {}", n);
  TALLY_LOG_WARN(tally::log::kSocketRelay, "warn {}", n);
  TALLY_LOG_INFO(tally::log::kDaemon, "info {}", n);
  TALLY_LOG_DEBUG(tally::log::kMessageBroker, "debug {}", n);
  TALLY_LOG_TRACE(tally::log::kFrame, "trace {}", n);
}

TEST_F(LoggerTest, LevelsMapToPrioritiesAndVerboseSetsTheMinimum) {
  struct Case {
    bool verbose;
    std::vector<std::pair<char, std::string>> expected;
  };
  const Case cases[] = {
      {true, {{'E', "error 1"}, {'W', "warn 1"}, {'I', "info 1"}, {'D', "debug 1"}}},
      {false, {{'E', "error 1"}, {'W', "warn 1"}, {'I', "info 1"}}},
  };
  for (const auto& c : cases) {
    // Clearing before each case keeps lines from the earlier install out of this case's result.
    capture_.clear();
    tally::log::install(c.verbose);
    log_each_level(1);
    std::vector<std::pair<char, std::string>> got;
    for (const LogLine& line : capture_.lines()) {
      EXPECT_EQ(line.tag, "TallyDaemon");
      EXPECT_EQ(line.pid, getpid());
      got.emplace_back(line.priority, line.text);
    }
    EXPECT_EQ(got, c.expected) << "verbose " << c.verbose;
  }
}

// Relies on TearDown having uninstalled any logger from an earlier test.
TEST_F(LoggerTest, NothingIsWrittenBeforeInstallation) {
  log_each_level(2);
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(LoggerTest, TextIsTheMessageOnlyWithoutTargetOrLevel) {
  tally::log::install(true);
  TALLY_LOG_INFO(tally::log::kListener, "Accepting connection from {}", "modem");
  auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Accepting connection from modem");
  std::string raw = mfx::test::read_file(capture_.path());
  // The target names must not leak into the written line, neither in the tag nor in the text.
  EXPECT_EQ(raw.find("tally_daemon"), std::string::npos) << raw;
}

// The arguments are a 200-character std::string, longer than common small-string buffers, and a
// counted Expensive. Evaluating either would show up in the counters over the 100 iterations.
TEST_F(LoggerTest, DisabledMessageNeitherEvaluatesFormatsNorAllocates) {
  tally::log::install(false);
  g_formatted = 0;
  g_evaluated = 0;
  long allocations_before = g_allocations.load();
  for (int i = 0; i < 100; ++i) {
    TALLY_LOG_DEBUG(tally::log::kMessageBroker, "send_message target={} message={}",
                    std::string(200, 'q'), make_expensive(i));
    TALLY_LOG_TRACE(tally::log::kFrame, "deserialize() failed: payload is {}", make_expensive(i));
  }
  EXPECT_EQ(g_allocations.load(), allocations_before);
  EXPECT_EQ(g_evaluated.load(), 0);
  EXPECT_EQ(g_formatted.load(), 0);
  EXPECT_TRUE(capture_.lines().empty());

  // The same statement at an enabled level does evaluate and format.
  TALLY_LOG_INFO(tally::log::kMessageBroker, "{}", make_expensive(7));
  // Exactly one evaluation and one rendering for one enabled statement.
  EXPECT_EQ(g_evaluated.load(), 1);
  EXPECT_EQ(g_formatted.load(), 1);
  EXPECT_EQ(capture_.texts(), std::vector<std::string>{"Expensive { id: 7 }"});
}

// Even with verbose on, a trace statement does not evaluate its arguments.
TEST_F(LoggerTest, TraceIsNeverWrittenEvenWhenVerbose) {
  tally::log::install(true);
  g_evaluated = 0;
  TALLY_LOG_TRACE(tally::log::kFrame, "{}", make_expensive(1));
  EXPECT_EQ(g_evaluated.load(), 0);
  EXPECT_TRUE(capture_.lines().empty());
}

// Warn is enabled without verbose. The 5002-character text must come back unsplit and untruncated.
TEST_F(LoggerTest, LongMessagesAreWrittenWhole) {
  tally::log::install(false);
  std::string long_text(5000, 'x');
  TALLY_LOG_WARN(tally::log::kQueue, "[{}]", long_text);
  EXPECT_EQ(capture_.texts(), std::vector<std::string>{"[" + long_text + "]"});
}

}  // namespace
