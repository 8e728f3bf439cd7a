// tools/device_root_run: a root without the staged image is refused and left as it
// was, a missing program is status 127, and a program is run as it is built: through
// qemu-arm when it is an ARM program on another host, refused for other processors.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "device_root.h"
#include "tool_runner.h"

namespace {

using mfx::test::DeviceRoot;
using mfx::test::Outcome;

TEST(DeviceRootRun, RootWithoutSystemIsRefusedAndLeftAlone) {
  mfx::test::TempDir root;
  mfx::test::write_file(root.path() + "/marker", "");
  Outcome run = mfx::test::run_to_end(mfx::test::runner_command({root.path(), "/bin/true"}));
  EXPECT_EQ(run.status.code, 2);
  EXPECT_NE(run.err.find("cmake --install"), std::string::npos) << run.err;
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(root.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "the runner created something";
}

TEST(DeviceRootRun, ProgramsAreFoundOrReportedMissing) {
  DeviceRoot root;
  struct Case {
    std::string program;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"/system/bin/no_such_test", 127, ""},
      {"no_such_command_anywhere", 127, ""},
      {"/bin/pwd", 0, "/data\n"},
  };
  for (const Case& c : cases) {
    Outcome run = mfx::test::run_to_end(mfx::test::runner_command({root.path(), c.program}));
    EXPECT_EQ(run.status.code, c.status) << c.program << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.program;
    if (c.status == 127) {
      EXPECT_NE(run.err.find(c.program), std::string::npos) << run.err;
    }
  }
}

TEST(DeviceRootRun, StagedProgramRunsWithoutNamingAnEmulator) {
  // The staged snapshot test of this build (ARM in the armv7 build) with no frame
  // file: its own failure report shows that it ran.
  DeviceRoot root;
  Outcome run = mfx::test::run_to_end(
      mfx::test::runner_command({root.path(), "/system/bin/camera_snapshot_test", "0"}));
  EXPECT_EQ(run.status.code, 255) << run.err;
  EXPECT_EQ(run.out, "error open file") << run.err;
}

TEST(DeviceRootRun, ProgramForAnotherProcessorNamesTheOption) {
  DeviceRoot root;
  // An ELF header for MIPS (machine 8), little-endian, 32-bit.
  std::string header = std::string(
                           "\x7f"
                           "ELF\x01\x01\x01",
                           7) +
                       std::string(9, '\0') + std::string("\x02\x00\x08\x00", 4);
  root.write("/data/mips_program", header, 0755);
  Outcome run =
      mfx::test::run_to_end(mfx::test::runner_command({root.path(), "/data/mips_program"}));
  EXPECT_EQ(run.status.code, 126);
  EXPECT_NE(run.err.find("--emulator"), std::string::npos) << run.err;
}

}  // namespace
