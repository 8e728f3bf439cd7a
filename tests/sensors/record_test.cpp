// The five sensor records, read through byte offsets, hold the values of the
// sensors' data sheets; every gap and reserved area reads zero.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "record_reader.h"

namespace mfx::test::sensors {
namespace {

// One row per library, in the notation of the sensor settings tables.
struct Sensor {
  // Every field except computed_fps is text in the notation the record walker prints, so each one
  // is compared with the dump as a string.
  const char* name;
  const char* camera_id;
  const char* i2c_speed_mode;
  const char* chip_id_reg;
  const char* chip_id;
  const char* power_up;
  const char* power_up_count;
  const char* power_down;
  const char* power_down_count;
  const char* mount;
  const char* exposure_regs;
  const char* aec;
  const char* frames;  // snapshot wait, skip, HDR skip
  const char* pipeline_delay_frames;
  const char* exposure_table_capacity;
  const char* pixel_size_um;
  const char* lanes;
  const char* embedded_decode_format;
  const char* rgb10;
  const char* phy_shared_mode;
  const char* size;
  const char* lengths;
  const char* pixel_clock_hz;
  const char* output_clock_hz;
  const char* binning;
  const char* fps;
  // Expected frame rate, pixel_clock_hz divided by the product of the two numbers in lengths. For
  // sp250a, 84000000 / (2262 × 1229) = 84000000 / 2779998 ≈ 30.216, which is written as 30.22 and
  // must be matched to within 0.005.
  double computed_fps;
  const char* aux_word;
  const char* init;
  const char* init_delay;
  const char* start;
  const char* stop;
  const char* start_stop_delay;
  const char* no_op;
  const char* tuning[4];  // common, preview, snapshot, video
};

// Register writes as register=value pairs. The number of '=' signs, counted by dump_count, becomes
// the expected init.count.
constexpr const char* kSp250aInit =
    "fd=01 03=01 04=73 24=ff 01=01 11=30 33=50 1c=0c 1e=80 29=80 2a=da 2c=60 21=26 25=13 27=00 "
    "55=10 66=36 68=28 72=50 58=2a 75=60 76=05 51=30 52=2a d0=03 d1=01 d2=d0 d3=02 d4=40 fb=7b "
    "f0=00 f1=00 f2=00 f3=00 a1=04 b1=01 3f=00 fd=01 ff=ff";
// gc() passes this to both GC libraries, so gc034a and gc033a must carry the same init table.
constexpr const char* kGcInit =
    "fe=80 fe=80 fe=80 f7=01 f8=05 f9=0f fa=00 fc=0f fe=00 fe=00 03=01 04=c5 05=03 06=7b 07=00 "
    "08=06 0a=00 0c=08 0d=01 0e=e8 0f=02 10=88 17=54 18=12 19=07 1a=1b 1d=48 1e=50 1f=80 23=01 "
    "24=c8 27=af 28=24 29=1a 2f=14 30=00 31=04 32=08 33=0c 34=0d 35=0e 36=0f 72=98 73=1a 74=47 "
    "76=82 7a=cb c2=0c ce=03 cf=48 eb=78 d0=10 dc=75 fe=00 89=03 8d=02 90=01 92=05 94=01 95=01 "
    "96=e0 97=02 98=80 fe=00 b0=50 b1=01 b2=00 b3=40 b4=40 b5=40 b6=00 40=26 4f=3c 4e=00 fe=00 "
    "e0=9f e1=90 e4=0f e5=ff fe=00 fe=03 01=03 02=22 03=96 04=01 05=00 06=80 10=00 11=2b 12=20 "
    "13=03 15=02 21=10 22=00 23=10 24=10 25=10 26=03 29=01 2a=0a 2b=03 fe=00 f9=0e fc=0e fe=00 "
    "25=a2 3f=1a";
// sp0a() passes this to both SP0A libraries, so sp0a08 and sp0a09 must carry the same init table.
constexpr const char* kSp0aInit =
    "fd=00 0b=2c 0c=00 0f=3f 10=3e 11=00 13=18 6c=19 6d=00 6f=1a 6e=1b 69=1d 71=1b 14=01 15=1a "
    "16=20 17=20 70=22 6a=28 72=2a 1a=0b 1b=03 1e=13 1f=01 27=fb 28=4f 21=0c 22=48 fd=00 c4=30 "
    "b1=01 b3=01 9d=85 9c=0a cd=0c 31=06 24=28 0a=06 01=01 fd=01 fb=73 15=50 16=2c fd=00 01=01";

// Power-up steps as tuples in the walker's notation, shared by both GC rows. The count field of
// each row equals the number of tuples, nine here.
constexpr const char* kGcPowerUp =
    "(2,1,0,0) (2,0,0,0) (2,2,0,0) (1,1,2,0) (0,0,24000000,5) (1,1,0,0) (1,0,2,1) (1,0,0,1) "
    "(1,0,2,1)";
constexpr const char* kSp0aPowerUp =
    "(2,1,0,0) (2,2,0,0) (1,0,0,0) (1,0,2,10) (1,1,2,0) (1,1,0,5) (0,0,24000000,10) (3,0,0,0)";
// The SP0A rows are the only ones with power-down steps; these six tuples match their
// power_down_count of "6".
constexpr const char* kSp0aPowerDown =
    "(3,0,0,0) (0,0,24000000,5) (1,1,2,1) (1,0,0,1) (2,1,0,1) (2,2,0,1)";

// Camera 0, so in expected() it is the only sensor at I2C address 0x78. It has no power-down steps
// ("null", count 0), and its preview tuning slot names the snapshot library.
Sensor sp250a() {
  return {"sp250a",
          "0",
          "1",
          "0x0002",
          "0x250a",
          "(2,1,0,0) (2,2,0,0) (2,0,0,0) (1,0,0,0) (1,0,2,10) (1,1,2,10) (1,1,0,5) "
          "(0,0,24000000,10) (3,0,0,0)",
          "9",
          "null",
          "0",
          "0, 0, 90",
          "0x00ff, 0x00ff, 0",
          "8, 30000",
          "1, 1, 1",
          "2",
          "10",
          "1.65",
          "0x4320, 0x03, 1, 0 0, 0",
          "1",
          "BG10",
          "0",
          "1600 x 1200",
          "2262, 1229",
          "84000000",
          "84000000",
          "1",
          "7.5, 30",
          30.22,
          "2",
          kSp250aInit,
          "10",
          "fd=01 ac=01",
          "fd=01 ac=00",
          "0",
          "ff=ff",
          {"libchromatix_sp250a_common.so", "libchromatix_sp250a_snapshot.so",
           "libchromatix_sp250a_snapshot.so", "libchromatix_sp250a_default_video.so"}};
}

// Only the name, chip id and two tuning libraries vary between the GC twins. The preview library
// also fills the snapshot and video slots, and SensorTwins checks exactly this on the real
// records.
Sensor gc(const char* name, const char* chip_id, const char* common, const char* preview) {
  return {name,
          "1",
          "0",
          "0x00f0",
          chip_id,
          kGcPowerUp,
          "9",
          "null",
          "0",
          "0, 1, 270",
          "0x0003, 0x00b2, 0",
          "4, 4095",
          "1, 1, 0",
          "0",
          "6",
          "2.25",
          "0x0004, 0x18, 1, 0 0, 0",
          "2",
          "BG10",
          "1",
          "640 x 480",
          "1579, 506",
          "24000000",
          "320000000",
          "1",
          "8, 30",
          30.04,
          "0",
          kGcInit,
          "10",
          "fe=00 25=e2 89=03 fe=03 10=90 fe=00",
          "fe=03 10=00 fe=00",
          "10",
          "fe=00",
          {common, preview, preview, preview}};
}

// Same shape as gc(): the twins differ only in name, chip id and tuning names, and the preview
// library fills the last three tuning slots.
Sensor sp0a(const char* name, const char* chip_id, const char* common, const char* preview) {
  return {name,
          "1",
          "1",
          "0x00a0",
          chip_id,
          kSp0aPowerUp,
          "8",
          kSp0aPowerDown,
          "6",
          "1, 1, 90",
          "0x00ff, 0x00ff, 0",
          "10, 30000",
          "1, 1, 1",
          "2",
          "10",
          "1.75",
          "0x0004, 0x18, 1, 0 0, 0",
          "1",
          "RG10",
          "1",
          "640 x 480",
          "806, 499",
          "12000000",
          "12000000",
          "0",
          "7.5, 30",
          29.84,
          "2",
          kSp0aInit,
          "10",
          "fd=00 a4=01",
          "fd=00 a4=00",
          "0",
          "ff=ff",
          {common, preview, preview, preview}};
}

// Built once, on the first call, as a function-local static. The rows point at string literals and
// the constants above, so they stay valid for the whole run.
const std::vector<Sensor>& sensors() {
  static const std::vector<Sensor> all = {
      sp250a(),
      gc("gc034a", "0x034a", "libchromatix_gc034a_common.so", "libchromatix_gc034a_preview.so"),
      gc("gc033a", "0x033a", "libchromatix_gc033a_common.so", "libchromatix_gc033a_preview.so"),
      sp0a("sp0a08", "0x0a08", "libchromatix_sp0a08_common.so", "libchromatix_sp0a08_preview.so"),
      sp0a("sp0a09", "0x0a00", "libchromatix_sp0a09_common.so", "libchromatix_sp0a09_preview.so"),
  };
  return all;
}

// Wraps a C string in std::string so that == compares contents and + concatenates. With two const
// char* operands, == would compare pointers.
std::string s(const char* text) { return text; }

// Number of register=value pairs in a table written out as text.
size_t dump_count(const char* writes) {
  size_t count = 0;
  // Counts one pair per '=' sign: "fd=01 ac=01" gives 2, and an empty table gives 0.
  for (const char* c = writes; *c != '\0'; ++c) count += *c == '=';
  return count;
}

// Every field the walker reports, with the value the sensor must have.
Dump expected(const Sensor& e) {
  // Fields equal for all five sensors are spelled out inline; the rest come from the row. Each
  // .count is derived from its table text so the two stay in step. The group and mode tables reuse
  // no_op, whose single pair matches their fixed count of 1. The I2C address is 0x78 only when
  // camera_id is "0".
  return {
      {"identity.camera_id", e.camera_id},
      {"identity.i2c_address", e.camera_id == s("0") ? "0x78" : "0x42"},
      {"identity.i2c_speed_mode", e.i2c_speed_mode},
      {"identity.reg_addr_width", "1"},
      {"identity.chip_id_reg", e.chip_id_reg},
      {"identity.chip_id", e.chip_id},
      {"identity.power_up", e.power_up},
      {"identity.power_up_count", e.power_up_count},
      {"identity.power_down", e.power_down},
      {"identity.power_down_count", e.power_down_count},
      {"mount", e.mount},
      {"output", "0, 1, 1"},
      {"output_regs", "0x00ff, 0x00ff, 0x00ff, 0x00ff"},
      {"exposure_regs", e.exposure_regs},
      {"aec", e.aec},
      {"frames", e.frames},
      {"pipeline_delay_frames", e.pipeline_delay_frames},
      {"exposure_table_capacity", e.exposure_table_capacity},
      {"lens", s("2.93, ") + e.pixel_size_um + ", 2.8, 1.2, 54.8, 42.5"},
      {"lanes", e.lanes},
      {"channel_count", "2"},
      {"channels", s("{0, 0x2b, 2} {1, 0x12, ") + e.embedded_decode_format + "}"},
      {"streams", "2"},
      {"streams.entries", s("{1, ch0, ") + e.rgb10 + "} {1, ch1, META}"},
      {"init.tables", "1"},
      {"init", e.init},
      {"init.count", std::to_string(dump_count(e.init))},
      {"init.header", s("1, 1, ") + e.init_delay},
      {"start", e.start},
      {"start.count", std::to_string(dump_count(e.start))},
      {"start.header", s("1, 1, ") + e.start_stop_delay},
      {"stop", e.stop},
      {"stop.count", std::to_string(dump_count(e.stop))},
      {"stop.header", s("1, 1, ") + e.start_stop_delay},
      {"group_on", e.no_op},
      {"group_on.count", "1"},
      {"group_on.header", "1, 1, 0"},
      {"group_off", e.no_op},
      {"group_off.count", "1"},
      {"group_off.header", "1, 1, 0"},
      {"mode_steps.count", "7"},
      {"mode_steps", "0 2 4 5 6 3 1"},
      {"mode_tables", "1"},
      {"mode_table", e.no_op},
      {"mode_table.count", "1"},
      {"mode_table.header", "1, 1, 0"},
      {"modes", "1"},
      {"mode.size", e.size},
      {"mode.lengths", e.lengths},
      {"mode.pixel_clock_hz", e.pixel_clock_hz},
      {"mode.output_clock_hz", e.output_clock_hz},
      {"mode.binning", e.binning},
      {"mode.fps", e.fps},
      {"mode.mode_flags", "1"},
      {"csi", "1"},
      {"csi.terminator", "null"},
      {"csi.rx", "1, 0, 0, 0, 2"},
      {"csi.rx_channels", "0:ch0 1:ch1"},
      {"csi.phy", s("1, 0x14, 0, ") + e.phy_shared_mode + ", 0, 0"},
      {"crops", "1"},
      {"tuning", "1"},
      {"tuning.common", e.tuning[0]},
      {"tuning.preview", e.tuning[1]},
      {"tuning.snapshot", e.tuning[2]},
      {"tuning.video", e.tuning[3]},
      {"tuning.spare1", "null"},
      {"tuning.spare2", "null"},
      {"exposure_ops", "fn fn"},
      {"aux_word", e.aux_word},
  };
}

class SensorRecordTest : public ::testing::TestWithParam<Sensor> {};

TEST_P(SensorRecordTest, EveryFieldHoldsTheDataSheetValue) {
  const void* record = open_record(GetParam().name);
  ASSERT_NE(record, nullptr);
  const Dump actual = dump_record(record);
  const Dump wanted = expected(GetParam());
  // A missing key is reported once and skipped, so end() is never dereferenced.
  for (const auto& [key, value] : wanted) {
    auto found = actual.find(key);
    if (found == actual.end()) {
      ADD_FAILURE() << key << " was not found in the record";
      continue;
    }
    EXPECT_EQ(found->second, value) << key;
  }
  // The reverse check fails on any field the walker reports that expected() does not list, so a
  // newly dumped field cannot go unchecked.
  for (const auto& [key, value] : actual) {
    EXPECT_TRUE(wanted.count(key)) << "unchecked field " << key << " = " << value;
  }
}

TEST_P(SensorRecordTest, OpenLibReturnsTheSameRecordEachTime) {
  const void* first = open_record(GetParam().name);
  ASSERT_NE(first, nullptr);
  // Repeated opens of the same library must return the identical pointer, not a fresh copy.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(open_record(GetParam().name), first);
}

TEST_P(SensorRecordTest, FrameRateFollowsFromClockAndLengths) {
  auto record = static_cast<Bytes>(open_record(GetParam().name));
  ASSERT_NE(record, nullptr);
  // The mode list is reached through the pointer at offset 0x6c and must hold exactly one mode,
  // matching "modes" = 1 in expected().
  Bytes modes = ptr(record, FIELD_AT(sensor_record, modes, 0x6c));
  ASSERT_EQ(u32(modes, FIELD_AT(mode_list, count, 4)), 1u);
  Bytes mode = ptr(modes, 0);
  const double pixel_clock = u32(mode, 0x08);
  // The first length is widened to double, so the product and the division are done in floating
  // point.
  const double rate = pixel_clock / (static_cast<double>(u16(mode, 0x04)) * u16(mode, 0x06));
  const double max_fps = f32(mode, 0x18);
  EXPECT_NEAR(rate, GetParam().computed_fps, 0.005);
  // The rate must also lie within 1% of the float stored at 0x18. A stored 30 would accept 30.22,
  // since 0.22 ≤ 0.30.
  EXPECT_LE(std::fabs(rate - max_fps), 0.01 * max_fps);
}

// The stream codes are the objects named meta and rgb10; only the GC libraries export them.
TEST_P(SensorRecordTest, StreamCodesAreTheMetaAndRgb10Objects) {
  auto record = static_cast<Bytes>(open_record(GetParam().name));
  ASSERT_NE(record, nullptr);
  // Two pointer steps reach the first stream entry. Entries are 12 bytes apart, with the code
  // pointer 8 bytes in, so the meta entry is read 12 bytes further on.
  Bytes streams = ptr(ptr(record, FIELD_AT(sensor_record, streams, 0x48)), 0);
  Bytes image_code = ptr(streams, FIELD_AT(stream_info, fourcc, 8));
  Bytes meta_code = ptr(streams + SIZE_OF(stream_info, 12), FIELD_AT(stream_info, fourcc, 8));
  const std::string name = GetParam().name;
  // Only the GC libraries are expected to export the two symbols; for the others, find_symbol must
  // return null.
  const bool exported = name.starts_with("gc");
  auto* rgb10 = find_symbol<const uint8_t>(name, "rgb10");
  auto* meta = find_symbol<const uint8_t>(name, "meta");
  if (exported) {
    EXPECT_EQ(rgb10, image_code);
    EXPECT_EQ(meta, meta_code);
  } else {
    EXPECT_EQ(rgb10, nullptr);
    EXPECT_EQ(meta, nullptr);
  }
  // Read as a little-endian word, the code is the V4L2 four-character code.
  const uint32_t code = u32(image_code, 0);
  const char* chars = GetParam().rgb10;
  // Byte i of the little-endian word holds character i. For "BG10", 'B' is the low byte and '0'
  // the high one. Only the first four characters are read.
  EXPECT_EQ(code, uint32_t(chars[0]) | uint32_t(chars[1]) << 8 | uint32_t(chars[2]) << 16 |
                      uint32_t(chars[3]) << 24);
}

// Each instance is named after its sensor, for example
// Imagers/SensorRecordTest.EveryFieldHoldsTheDataSheetValue/sp250a, so sensor names must stay
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Imagers, SensorRecordTest, ::testing::ValuesIn(sensors()),
                         [](const auto& info) { return std::string(info.param.name); });

// Collects keys whose values differ or that appear in only one dump; two identical records give an
// empty set.
std::set<std::string> differing_fields(const std::string& a, const std::string& b) {
  const Dump first = dump_record(open_record(a));
  const Dump second = dump_record(open_record(b));
  std::set<std::string> keys;
  for (const auto& [key, value] : first) {
    auto other = second.find(key);
    if (other == second.end() || other->second != value) keys.insert(key);
  }
  for (const auto& [key, value] : second) {
    if (!first.count(key)) keys.insert(key);
  }
  return keys;
}

TEST(SensorTwins, DifferOnlyInChipIdAndTuningNames) {
  const std::set<std::string> allowed = {"identity.chip_id", "tuning.common", "tuning.preview",
                                         "tuning.snapshot", "tuning.video"};
  // Equality, not inclusion: each of the five fields must actually differ between the twins, and
  // no other field may.
  EXPECT_EQ(differing_fields("gc034a", "gc033a"), allowed);
  EXPECT_EQ(differing_fields("sp0a08", "sp0a09"), allowed);
}

}  // namespace
}  // namespace mfx::test::sensors
