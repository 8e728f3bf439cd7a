// test_artifact_cleaner and audio_test_prep in a device root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device_root.h"
#include "radio_fixtures.h"

namespace mfx::test {
namespace {

using namespace std::chrono_literals;

// Exactly these six paths must be removed by the cleaner.
const std::vector<std::string> kArtifacts = {
    "/data/back.bmp",  "/data/front.bmp",          "/data/back.yuv",
    "/data/front.yuv", "/data/record_mainmic.wav", "/data/record_headmic.wav",
};
// These must keep their contents. "/data/back.bmp.old" shows that removal goes by the exact path,
// not by prefix.
const std::vector<std::string> kKept = {
    "/data/fm.txt",       "/data/bt.txt", "/data/camera_snap.yuv", "/data/audio_test_cmd.txt",
    "/data/back.bmp.old",
};

TEST(TestArtifactCleaner, RemovesTheSixFilesOnly) {
  // The run with no artifacts shows that missing files still give exit code 0.
  for (bool artifacts_present : {true, false}) {
    SCOPED_TRACE(artifacts_present ? "all present" : "none present");
    DeviceRoot root;
    if (artifacts_present) {
      for (const std::string& path : kArtifacts) root.write(path, "old");
    }
    for (const std::string& path : kKept) root.write(path, "keep");
    ExitStatus status = root.run("/system/bin/test_artifact_cleaner");
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    for (const std::string& path : kArtifacts) EXPECT_FALSE(root.exists(path)) << path;
    for (const std::string& path : kKept) EXPECT_EQ(root.read(path), "keep") << path;
  }
}

// Whether some process holds `host_path` open (compared by inode, since the
// program sees the file under its device path).
bool held_open(const std::string& host_path) {
  // stat follows each /proc/<pid>/fd link to the opened file. Processes whose fd directory cannot
  // be read end their inner loop through the error code instead of throwing.
  struct stat target;
  if (stat(host_path.c_str(), &target) != 0) return false;
  namespace fs = std::filesystem;
  std::error_code error;
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", error)) {
    for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", error)) {
      struct stat info;
      if (stat(fd.path().c_str(), &info) == 0 && info.st_dev == target.st_dev &&
          info.st_ino == target.st_ino) {
        return true;
      }
    }
  }
  return false;
}

TEST(AudioTestPrep, CreatesCommandFileAndKeepsRunning) {
  struct Case {
    const char* name;
    std::optional<std::string> existing_line;
    bool framebuffer;
  };
  // The second case starts from a 0600 file holding a line; the line must stay unchanged while the
  // mode becomes 0666.
  const std::vector<Case> cases = {
      {"new file, no framebuffer", std::nullopt, false},
      {"existing line kept, framebuffer held", "play_spaker tone.wav 5 left\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRoot root;
    const std::string command_file = root.host("/data/audio_test_cmd.txt");
    if (c.existing_line) root.write("/data/audio_test_cmd.txt", *c.existing_line, 0600);
    if (c.framebuffer) root.write("/dev/graphics/fb0", "");

    Child child = root.start("/system/bin/audio_test_prep");
    // A mode of 0666 on the command file is the sign that preparation has reached that step.
    ASSERT_TRUE(eventually([&] { return mode_of(command_file) == 0666; }, 60s))
        << child.stderr_text();
    EXPECT_EQ(root.read("/data/audio_test_cmd.txt"), c.existing_line.value_or(""));
    if (c.framebuffer) {
      EXPECT_TRUE(eventually([&] { return held_open(root.host("/dev/graphics/fb0")); }, 60s));
    }
    // Past its first one-second sleep, still running.
    EXPECT_FALSE(child.wait_for(1500ms).has_value());
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait_for(30s).has_value());
  }
}

}  // namespace
}  // namespace mfx::test
