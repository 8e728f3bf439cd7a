// Key-value lines of the FM tool, FM command lines, Bluetooth device lines and
// wake-alarm timer settings.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bt_report.h"
#include "fm_text.h"

namespace {

TEST(FmText, SplitKeyValue) {
  struct Case {
    std::string line;
    bool usable;
    std::string key;
    std::string value;
  };
  // Spaces and tabs around the key and the value are trimmed, but a carriage return is kept. The
  // split happens at the first colon. An empty key or an empty value makes the line unusable.
  const std::vector<Case> cases = {
      {"  freq :  98.1  \n", true, "freq", "98.1"},
      {"\tvolume\t:\t5\t\n", true, "volume", "5"},
      {"cr: x\r\n", true, "cr", "x\r"},
      {"url: http://a:b\n", true, "url", "http://a:b"},  // split at the first colon
      {"result:\n", false, "", ""},
      {" \t: orphan\n", false, "", ""},
      {"no colon here\n", false, "", ""},
      {":\n", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The copy is needed because split_key_value takes a writable char buffer.
    std::string buffer = c.line;
    char* key = nullptr;
    char* value = nullptr;
    int usable = split_key_value(buffer.data(), &key, &value);
    EXPECT_EQ(usable, c.usable ? 1 : 0);
    if (c.usable) {
      EXPECT_EQ(std::string(key), c.key);
      EXPECT_EQ(std::string(value), c.value);
    }
  }
}

TEST(FmText, BuildCommand) {
  char out[FM_COMMAND_SIZE];
  ASSERT_EQ(build_fm_command(FM_CMD_ENABLE, nullptr, out, sizeof out), 0);
  // Two spaces separate the tool path from the subcommand.
  EXPECT_STREQ(out, "/system/bin/fmfactorytest  enable");
  ASSERT_EQ(build_fm_command(FM_CMD_SEEK_NEXT, nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "/system/bin/fmfactorytest  seeknext");
  ASSERT_EQ(build_fm_command(FM_CMD_TUNE, "103.9", out, sizeof out), 0);
  EXPECT_STREQ(out, "/system/bin/fmfactorytest  tune 103.9");

  // " tune " and 121 characters fill the 127-character subcommand; one more does not fit.
  std::string longest(121, '9');
  ASSERT_EQ(build_fm_command(FM_CMD_TUNE, longest.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), "/system/bin/fmfactorytest  tune " + longest);
  // The refused inputs are one character too long, a semicolon, a space and "$(". A refusal
  // returns -1 and leaves the output as an empty string.
  for (const std::string& refused :
       {longest + "9", std::string("98.1;reboot"), std::string("98 1"), std::string("$(id)")}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(build_fm_command(FM_CMD_TUNE, refused.c_str(), out, sizeof out), -1);
    EXPECT_STREQ(out, "");
  }
  // The enable command needs 34 bytes with its zero byte, so a 20-byte buffer is refused.
  EXPECT_EQ(build_fm_command(FM_CMD_ENABLE, nullptr, out, 20), -1);  // buffer too small
}

std::string write_to_text(const std::vector<BtProperty>& properties, int* addresses) {
  char* text = nullptr;
  size_t size = 0;
  // open_memstream collects everything written to `out`. After fclose, text and size hold the
  // bytes, and text must then be freed.
  FILE* out = open_memstream(&text, &size);
  *addresses = write_device_properties(out, static_cast<int>(properties.size()),
                                       const_cast<BtProperty*>(properties.data()));
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

TEST(BtReport, DeviceProperties) {
  unsigned char phone[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  unsigned char other[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  int32_t rssi = -60;
  char name[] = "phone";
  char unterminated[3] = {'t', 'a', 'b'};
  uint32_t device_class = 0x5a020c;
  struct Case {
    const char* what;
    std::vector<BtProperty> properties;
    std::string text;
    int addresses;
  };
  // Addresses print as uppercase hex bytes, each followed by a space. A name prints up to its
  // length and is followed directly by the next field. The signal prints as " signal:" and its
  // value, ending the line. A value shorter than its type, a null value or a negative length
  // prints nothing and counts no address.
  const std::vector<Case> cases = {
      {"name, address, signal",
       {{BT_PROP_NAME, 6, name}, {BT_PROP_ADDRESS, 6, phone}, {BT_PROP_RSSI, 4, &rssi}},
       "name:phoneaddress:00 11 22 AA BB CC  signal:-60\n",
       1},
      {"two addresses",
       {{BT_PROP_ADDRESS, 6, phone}, {BT_PROP_ADDRESS, 6, other}},
       "address:00 11 22 AA BB CC address:DE AD BE EF 00 01 ",
       2},
      {"no address, other types skipped",
       {{4, 4, &device_class}, {BT_PROP_NAME, 3, unterminated}, {BT_PROP_RSSI, 4, &rssi}},
       "name:tab signal:-60\n",
       0},
      {"values shorter than their type, or missing",
       {{BT_PROP_ADDRESS, 5, phone},
        {BT_PROP_RSSI, 2, &rssi},
        {BT_PROP_NAME, 6, nullptr},
        {BT_PROP_ADDRESS, -1, phone}},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int addresses = -1;
    EXPECT_EQ(write_to_text(c.properties, &addresses), c.text);
    EXPECT_EQ(addresses, c.addresses);
  }
}

TEST(BtReport, AlarmDelayToTimer) {
  struct Case {
    uint64_t delay_ms;
    time_t seconds;
    long nanoseconds;
  };
  // A delay splits into whole seconds and the remaining nanoseconds, for example 1500 ms gives 1 s
  // and 500000000 ns. A zero delay becomes 1 ns, because an all-zero it_value would disarm the
  // timer instead of firing it.
  const std::vector<Case> cases = {
      {1500, 1, 500000000},
      {999, 0, 999000000},
      {2000, 2, 0},
      {0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    struct itimerspec setting = alarm_delay_to_timer(c.delay_ms);
    EXPECT_EQ(setting.it_value.tv_sec, c.seconds);
    EXPECT_EQ(setting.it_value.tv_nsec, c.nanoseconds);
    EXPECT_EQ(setting.it_interval.tv_sec, 0);  // one shot
    EXPECT_EQ(setting.it_interval.tv_nsec, 0);
  }
}

}  // namespace
