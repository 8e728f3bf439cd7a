// Whole-frame reads of the preview's frame file while the file is cut, rewritten,
// replaced, removed or swapped for something that is not a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame_file.h"
#include "process.h"

namespace {

using mfx::camera::FrameFile;
using mfx::camera::FrameStatus;

constexpr int kBytes = 4096;  // frame size of these cases
// Every read's buffer is refilled with this byte first, so a read that reports kWhole has to
// overwrite all kBytes bytes to match the expected frame.
constexpr uint8_t kSentinel = 0xA5;

// Bytes cycle through seven consecutive values from `first`, e.g. pattern('a', 9) is "abcdefgab";
// each case starts from a different letter, so its content never equals the content before it.
std::string pattern(char first, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i % 7);
  return bytes;
}

// One step of the sequence: the change made at the path, then the status and the bytes that a
// whole read should give right after it.
struct Change {
  const char* name;
  // Puts something at `path`; `dir` is the directory holding it.
  void (*apply)(const std::string& path, const std::string& dir);
  FrameStatus status;
  std::string frame;  // what a whole read gives
};

// The order of the cases matters, because each one starts from what the previous one left: the
// FIFO case uses rmdir on the directory made just before it, and "a file again" removes that FIFO.
// The vector is built once, on the first call.
const std::vector<Change>& changes() {
  static const std::vector<Change> cases = {
      {"cut to nothing",
       [](const std::string& path, const std::string&) { ASSERT_EQ(truncate(path.c_str(), 0), 0); },
       FrameStatus::kShort, ""},
      {"rewritten one byte short",
       [](const std::string& path, const std::string&) {
         // 4095 bytes are one short of a 4096-byte frame, so a whole read reports kShort.
         mfx::test::write_file(path, pattern('b', kBytes - 1));
       },
       FrameStatus::kShort, ""},
      {"rewritten whole",
       [](const std::string& path, const std::string&) {
         mfx::test::write_file(path, pattern('c', kBytes));
       },
       FrameStatus::kWhole, pattern('c', kBytes)},
      {"rewritten longer: the first frame's bytes",
       [](const std::string& path, const std::string&) {
         // pattern('d', kBytes) is a prefix of pattern('d', 3 * kBytes) because both restart the
         // cycle at 'd', so the first kBytes of the longer file equal the expected frame.
         mfx::test::write_file(path, pattern('d', 3 * kBytes));
       },
       FrameStatus::kWhole, pattern('d', kBytes)},
      {"replaced by rename",
       [](const std::string& path, const std::string& dir) {
         // Written under another name in the same directory and then renamed over the path, so the
         // path now names a different inode from the one open() found.
         mfx::test::write_file(dir + "/next", pattern('e', kBytes));
         ASSERT_EQ(std::rename((dir + "/next").c_str(), path.c_str()), 0);
       },
       FrameStatus::kWhole, pattern('e', kBytes)},
      {"removed", [](const std::string& path, const std::string&) { std::remove(path.c_str()); },
       FrameStatus::kMissing, ""},
      {"created again",
       [](const std::string& path, const std::string&) {
         mfx::test::write_file(path, pattern('f', kBytes));
       },
       FrameStatus::kWhole, pattern('f', kBytes)},
      {"a directory in its place",
       [](const std::string& path, const std::string&) {
         // The result is not checked; the case before leaves a regular file here.
         std::remove(path.c_str());
         ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
       },
       FrameStatus::kUnreadable, ""},
      {"a FIFO in its place, which must not stall the read",
       [](const std::string& path, const std::string&) {
         // rmdir rather than remove, because the case before left a directory at the path.
         ASSERT_EQ(rmdir(path.c_str()), 0);
         // No process ever opens this FIFO for writing, and a blocking open for reading of such a
         // FIFO waits for a writer.
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
       },
       FrameStatus::kUnreadable, ""},
      {"a file again",
       [](const std::string& path, const std::string&) {
         // std::remove unlinks the FIFO just as it would a regular file.
         std::remove(path.c_str());
         mfx::test::write_file(path, pattern('g', kBytes));
       },
       FrameStatus::kWhole, pattern('g', kBytes)},
  };
  return cases;
}

// One open frame file through every change in turn, each read right after it.
TEST(FrameFile, FollowsItsPathThroughEveryChange) {
  mfx::test::TempDir dir;
  const std::string path = dir.path() + "/back.yuv";
  mfx::test::write_file(path, pattern('a', kBytes));
  // The same object serves the whole test and is never reopened, so every read has to follow
  // whatever the path names at that moment.
  FrameFile file(path.c_str());
  ASSERT_TRUE(file.open());
  EXPECT_EQ(file.size(), kBytes);
  std::vector<uint8_t> frame(kBytes, kSentinel);
  ASSERT_EQ(file.read(frame.data(), kBytes), FrameStatus::kWhole);
  EXPECT_EQ(std::string(frame.begin(), frame.end()), pattern('a', kBytes));

  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    change.apply(path, dir.path());
    // Refilled before each read, so leftover bytes from the previous whole read cannot make a
    // later comparison pass.
    std::fill(frame.begin(), frame.end(), kSentinel);
    EXPECT_EQ(file.read(frame.data(), kBytes), change.status);
    // Content is compared only for kWhole; the other statuses promise nothing about the buffer.
    if (change.status == FrameStatus::kWhole) {
      EXPECT_EQ(std::string(frame.begin(), frame.end()), change.frame);
    }
    // A second read finds the same: nothing is left half-done by the first.
    EXPECT_EQ(file.read(frame.data(), kBytes), change.status);
  }
}

// open() fails while the file is absent, and size() reports -1 whenever the object is not open,
// both before any open and after close().
TEST(FrameFile, OpenAndClose) {
  mfx::test::TempDir dir;
  const std::string path = dir.path() + "/front.yuv";
  FrameFile file(path.c_str());
  EXPECT_FALSE(file.open());
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.size(), -1);
  // The file appears only after the failed open, so this checks that the same object can succeed
  // on a later try.
  mfx::test::write_file(path, pattern('a', 10));
  ASSERT_TRUE(file.open());
  EXPECT_EQ(file.size(), 10);
  file.close();
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.size(), -1);
}

// A path through a regular file (ENOTDIR) names no file, as a missing one does.
TEST(FrameFile, APathBelowARegularFileIsMissing) {
  mfx::test::TempDir dir;
  mfx::test::write_file(dir.path() + "/data", pattern('a', kBytes));
  const std::string path = dir.path() + "/data/back.yuv";
  FrameFile file(path.c_str());
  // open() fails here, and a read on the unopened object must still report kMissing rather than
  // some other failure.
  EXPECT_FALSE(file.open());
  std::vector<uint8_t> frame(kBytes, kSentinel);
  EXPECT_EQ(file.read(frame.data(), kBytes), FrameStatus::kMissing);
}

}  // namespace
