// The log stand-in writes logcat brief lines, one write per entry.
#include <android/log.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/logcat";
    setenv("LOGCAT_FILE", path_.c_str(), 1);
    // pid_ is the "(pid): " part every brief line carries between tag and message; expectations
    // splice it in, e.g. "V/t" + "(1234): " + "v\n".
    pid_ = "(" + std::to_string(getpid()) + "): ";
  }
  void TearDown() override { unsetenv("LOGCAT_FILE"); }
  std::string logged() const { return mfx::test::read_file(path_); }

  mfx::test::TempDir dir_;
  std::string path_;
  std::string pid_;
};

TEST_F(LogTest, BriefFormatPerPriorityAndLine) {
  struct Case {
    int prio;
    const char* tag;
    const char* text;
    std::string expected;
  };
  // Trailing line feeds, including a "\r\n", give no extra lines, a message with inner line feeds
  // gives one prefixed line per line, an empty or null tag leaves "E/" straight before the pid,
  // and an empty message still gives one line.
  const std::vector<Case> cases = {
      {ANDROID_LOG_VERBOSE, "t", "v", "V/t" + pid_ + "v\n"},
      {ANDROID_LOG_DEBUG, "mfx_camera", "d", "D/mfx_camera" + pid_ + "d\n"},
      {ANDROID_LOG_INFO, "BT", "i\n", "I/BT" + pid_ + "i\n"},
      {ANDROID_LOG_WARN, "t", "w\n\n\r\n", "W/t" + pid_ + "w\n"},
      {ANDROID_LOG_ERROR, "", "no tag", "E/" + pid_ + "no tag\n"},
      {ANDROID_LOG_ERROR, nullptr, "null tag", "E/" + pid_ + "null tag\n"},
      {ANDROID_LOG_FATAL, "t", "a\nb\n", "F/t" + pid_ + "a\nF/t" + pid_ + "b\n"},
      {ANDROID_LOG_INFO, "t", "", "I/t" + pid_ + "\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(mfx::test::read_file(path_), "");
    EXPECT_GT(__android_log_write(c.prio, c.tag, c.text), 0);
    EXPECT_EQ(logged(), c.expected) << c.text;
    // Emptying the file between cases lets each expectation see only its own write, which the
    // assertion at the top of the loop checks.
    mfx::test::write_file(path_, "");
  }
}

TEST_F(LogTest, PrintFormatsLongMessages) {
  // 5000 bytes checks that the formatted message reaches the file whole rather than cut to a fixed
  // buffer.
  std::string long_text(5000, 'x');
  __android_log_print(ANDROID_LOG_ERROR, "", "%s:%d %s", "sp250a_open_lib", 12, long_text.c_str());
  EXPECT_EQ(logged(), "E/" + pid_ + "sp250a_open_lib:12 " + long_text + "\n");
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread writes 300-byte lines of its own letter, so a line of another length or with
      // mixed letters would show two writes interleaved.
      std::string line(300, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) __android_log_write(ANDROID_LOG_INFO, "w", line.c_str());
    });
  }
  for (auto& writer : writers) writer.join();

  std::string text = logged();
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string body = text.substr(start, end - start);
    std::string prefix = "I/w" + pid_;
    ASSERT_EQ(body.substr(0, prefix.size()), prefix);
    std::string payload = body.substr(prefix.size());
    ASSERT_EQ(payload.size(), 300u);
    EXPECT_EQ(payload.find_first_not_of(payload[0]), std::string::npos);
    ++lines;
    start = end + 1;
  }
  // 4 threads of 200 entries must give 800 lines; fewer would mean entries lost or run together.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEntries));
}

}  // namespace
