// The SP250A register override file, placed at /system/vendor/lib/sp_sd in a
// device root: a probe opens the staged library there and prints the
// initialisation table the camera service would write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "device_root.h"

namespace mfx::test {
namespace {

constexpr char kOverride[] = "/system/vendor/lib/sp_sd";
constexpr char kProbe[] = "/data/override_probe";

constexpr char kBuiltIn[] =
    "fd=01 03=01 04=73 24=ff 01=01 11=30 33=50 1c=0c 1e=80 29=80 2a=da 2c=60 21=26 25=13 27=00 "
    "55=10 66=36 68=28 72=50 58=2a 75=60 76=05 51=30 52=2a d0=03 d1=01 d2=d0 d3=02 d4=40 fb=7b "
    "f0=00 f1=00 f2=00 f3=00 a1=04 b1=01 3f=00 fd=01 ff=ff";

constexpr char kOpenError[] = "E/(pid): _spsensor_sdcard:593 open file1 error\n";
constexpr char kEnterA[] = "E/(pid): SPSENSOR_Initialize_from_T_Flash:524 enter a\n";

std::string open_ok(size_t size) {
  return "E/(pid): _spsensor_sdcard:610 open file1 ok " + std::to_string(size) + "\n";
}

std::string repeat(const std::string& line, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += line;
  return text;
}

// What the probe prints for an initialisation table after `calls` opens.
std::string table(size_t count, const std::string& writes, int calls = 1) {
  return "calls=" + std::to_string(calls) + " same=1\ntables=1\ncount=" + std::to_string(count) +
         " addr_width=1 data_width=1 delay=10\n" + writes + "\n";
}

class OverrideFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::copy_file(OVERRIDE_PROBE_PATH, root_.host(kProbe));
    fs::permissions(root_.host(kProbe), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  }

  // Runs the probe; returns its output, or a description of how it failed.
  std::string probe(int calls = 1) {
    Child child = root_.start(kProbe, {std::to_string(calls)});
    auto status = child.wait_for(std::chrono::seconds(120));
    if (!status) return "probe did not finish";
    if (!status->exited || status->code != 0) {
      return "probe failed: " + std::to_string(status->code) + " " + child.stderr_text();
    }
    return child.stdout_text();
  }

  // The log, with process ids replaced by "pid".
  std::string log() const {
    static const std::regex pid(R"(\(\d+\): )");
    return std::regex_replace(root_.logcat(), pid, "(pid): ");
  }

  DeviceRoot root_;
};

TEST_F(OverrideFileTest, WithoutTheFileTheBuiltInTableStays) {
  EXPECT_EQ(probe(2), table(39, kBuiltIn, 2));
  EXPECT_EQ(log(), kOpenError);  // the second open does not look again
}

TEST_F(OverrideFileTest, EntriesBetweenCommentsReplaceTheTable) {
  const std::string file =
      "// SP250A bring-up registers\n"
      "/* page 1 */\n"
      "REG(0xfd,0x01);\n"
      "/* exposure\n"
      "   lines */\n"
      "\tREG(0x03,0x02); // high byte\n"
      "REG(0x04,0x80);\n";
  root_.write(kOverride, file);
  EXPECT_EQ(probe(3), table(3, "fd=01 03=02 04=80", 3));
  EXPECT_EQ(log(), open_ok(file.size()) + repeat(kEnterA, 4));
}

TEST_F(OverrideFileTest, FileEdgeCases) {
  struct Case {
    const char* name;
    std::string file;
    size_t count;
    const char* writes;
    size_t enter_a;
  };
  const Case cases[] = {
      {"entry after a closing mark", "/* x */ REG(0x03,0x01);\nREG(0x04,0x02);\n", 1, "04=02", 18},
      {"space after the comma", "REG(0x03, 0x01);\n", 1, "03=00", 0},
      {"no entries", "// nothing to write\nreg(0x03,0x01);\n", 0, "", 0},
      {"unclosed comment", "REG(0x03,0x01);\n/* never closed\nREG(0x04,0x02);\n", 1, "03=01", 0},
      {"last line without line feed", "REG(0x03,0x01);\n/* c */ x", 1, "03=01", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRoot root;
    std::filesystem::copy_file(root_.host(kProbe), root.host(kProbe));
    std::filesystem::permissions(root.host(kProbe), std::filesystem::perms::owner_all);
    root.write(kOverride, c.file);
    Child child = root.start(kProbe);
    auto status = child.wait_for(std::chrono::seconds(120));
    ASSERT_TRUE(status && status->exited && status->code == 0) << child.stderr_text();
    EXPECT_EQ(child.stdout_text(), table(c.count, c.writes));
    static const std::regex pid(R"(\(\d+\): )");
    EXPECT_EQ(std::regex_replace(root.logcat(), pid, "(pid): "),
              open_ok(c.file.size()) + repeat(kEnterA, c.enter_a));
  }
}

// A file longer than the 2000-byte buffer is cut to the whole lines that fit.
TEST_F(OverrideFileTest, LongFileKeepsTheLinesThatFit) {
  std::string file = "REG(0x10,0x11);\n//";
  file += std::string(1990 - file.size() - 1, '-') + "\n";  // ends at byte 1990
  file += "REG(0x03,0x01);\n";                              // crosses byte 2000
  file += "REG(0x04,0x02);\n";
  root_.write(kOverride, file);
  EXPECT_EQ(probe(), table(1, "10=11"));
  EXPECT_EQ(log(), open_ok(file.size()));
}

// The table holds the first 100 entries of a longer list.
TEST_F(OverrideFileTest, EntriesBeyondTheHundredthAreDropped) {
  std::string file;
  std::string kept;
  for (int i = 0; i < 110; ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "REG(0x%02x,0x%02x);\n", i, i + 1);
    file += entry;
    if (i < 100) {
      std::snprintf(entry, sizeof entry, "%s%02x=%02x", i ? " " : "", i, i + 1);
      kept += entry;
    }
  }
  ASSERT_LT(file.size(), 2000u);
  root_.write(kOverride, file);
  EXPECT_EQ(probe(), table(100, kept));
}

// A path that opens but cannot be read counts as a missing file.
TEST_F(OverrideFileTest, UnreadableFileKeepsTheBuiltInTable) {
  std::filesystem::create_directories(root_.host(kOverride));
  EXPECT_EQ(probe(), table(39, kBuiltIn));
  EXPECT_EQ(log(), kOpenError);
}

// A FIFO without a writer would hold the camera service in the library's first open:
// it is not opened, as a missing file.
TEST_F(OverrideFileTest, AFifoInPlaceOfTheFileKeepsTheBuiltInTable) {
  ASSERT_EQ(mkfifo(root_.host(kOverride).c_str(), 0644), 0);
  EXPECT_EQ(probe(), table(39, kBuiltIn));
  EXPECT_EQ(log(), kOpenError);
}

}  // namespace
}  // namespace mfx::test
