// The property stand-in reads key=value lines from PROPERTIES_FILE.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "process.h"

namespace {

std::string get(const char* key, const char* fallback) {
  char value[PROPERTY_VALUE_MAX];
  std::memset(value, 0x7f, sizeof value);
  int length = property_get(key, value, fallback);
  EXPECT_EQ(length, static_cast<int>(std::strlen(value)));
  return value;
}

TEST(Properties, FileRules) {
  mfx::test::TempDir dir;
  std::string path = dir.path() + "/props";
  std::string long_value(200, 'v');
  mfx::test::write_file(path,
                        "# comment=ignored\n"
                        "mfx.test.cam.rotate.0=90\n"
                        "mfx.test.cam.rotate.0=270\n"
                        "  spaced.key = spaced value \n"
                        "#mfx.test.fmreq=1\n"
                        "empty=\n"
                        "emptied=5\n"
                        "emptied=\n"
                        "blank= \t \n"
                        "no_equals_line\n"
                        "long=" +
                            long_value +
                            "\n"
                            "last=unterminated");
  setenv("PROPERTIES_FILE", path.c_str(), 1);

  EXPECT_EQ(get("mfx.test.cam.rotate.0", "0"), "270");  // last assignment wins
  EXPECT_EQ(get("spaced.key", ""), "spaced value");
  EXPECT_EQ(get("mfx.test.fmreq", "dflt"), "dflt");  // commented out
  EXPECT_EQ(get("# comment", "dflt"), "dflt");
  // An empty value reads as the default, as on the handset; also when it is the last
  // assignment of a key set before, or only blanks.
  EXPECT_EQ(get("empty", "dflt"), "dflt");
  EXPECT_EQ(get("emptied", "dflt"), "dflt");
  EXPECT_EQ(get("blank", "dflt"), "dflt");
  EXPECT_EQ(get("empty", nullptr), "");
  EXPECT_EQ(get("missing", "dflt"), "dflt");
  EXPECT_EQ(get("missing", nullptr), "");
  EXPECT_EQ(get("long", ""), long_value.substr(0, PROPERTY_VALUE_MAX - 1));
  EXPECT_EQ(get("last", ""), "unterminated");
  EXPECT_EQ(get("missing", long_value.c_str()), long_value.substr(0, PROPERTY_VALUE_MAX - 1));

  setenv("PROPERTIES_FILE", (dir.path() + "/absent").c_str(), 1);
  EXPECT_EQ(get("mfx.test.cam.rotate.0", "0"), "0");
  unsetenv("PROPERTIES_FILE");
  EXPECT_EQ(get("mfx.test.cam.rotate.0", "0"), "0");
}

// A NUL byte is part of its line: the line ends at its line feed, not at the NUL, so
// what follows stays a line of its own.
TEST(Properties, ANulByteDoesNotJoinALineToTheNext) {
  mfx::test::TempDir dir;
  std::string path = dir.path() + "/props";
  mfx::test::write_file(path, std::string("first=a\0b\nsecond=2\nkey\0x=3\n", 27));
  setenv("PROPERTIES_FILE", path.c_str(), 1);
  char value[PROPERTY_VALUE_MAX];
  EXPECT_EQ(property_get("first", value, ""), 3);
  EXPECT_EQ(std::string(value, 3), std::string("a\0b", 3));
  EXPECT_EQ(get("second", "dflt"), "2");
  EXPECT_EQ(get("key", "dflt"), "dflt");
  unsetenv("PROPERTIES_FILE");
}

}  // namespace
