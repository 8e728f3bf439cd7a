// The exposure functions, reached through each record's exposure_ops as the
// camera service reaches them: worked values and edge cases per variant.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "exposure.h"
#include "process.h"
#include "record_reader.h"

namespace mfx::test::sensors {
namespace {

using Compute = decltype(exposure_ops::compute);
using Fill = decltype(exposure_ops::fill);

// Both pointers stay null when the sensor's record cannot be opened, which SetUp turns into a
// failed assertion.
struct Ops {
  Compute compute = nullptr;
  Fill fill = nullptr;
};

// Opens the named sensor's record and reads two pointer-sized words at its exposure_ops field:
// compute at offset 0 and fill at kPtr after it.
Ops ops_of(const std::string& sensor) {
  auto record = static_cast<Bytes>(open_record(sensor));
  if (record == nullptr) return {};
  Bytes ops = ptr(record, FIELD_AT(sensor_record, exposure_ops, 0x80));
  // Function addresses read as integers: clang refuses to turn a pointer to const data into one.
  return {reinterpret_cast<Compute>(load<uintptr_t>(ops, 0)),
          reinterpret_cast<Fill>(load<uintptr_t>(ops, kPtr))};
}

// Outputs are preset to these values so that a field the function leaves alone can be told from
// one it wrote.
constexpr float kUntouched = -7.0f;
constexpr uint16_t kSentinel16 = 0xdead;
constexpr uint32_t kSentinel32 = 0x5a5a5a5a;

struct ComputeCase {
  float gain;
  int32_t lines;
  uint16_t code;
  uint16_t line_count;
  float digital_gain;
  float sensor_gain;  // kUntouched where the variant leaves it
};

struct FillCase {
  int32_t gain_code;
  int32_t lines;
  const char* writes;  // register=value, in order
};

// Sensors sharing one set of expectations; written is how many entries fill must write, and
// lowest_code is the reg_gain expected for a NaN request.
struct Variant {
  const char* name;
  std::vector<const char*> sensors;
  std::vector<ComputeCase> compute;
  std::vector<FillCase> fill;
  uint16_t written;      // entries fill writes
  uint16_t lowest_code;  // code of the lowest gain
};

const std::vector<Variant>& variants() {
  // Built once on first call; subjects() keeps pointers into it, so it must outlive every test.
  // Worked example for sp250a: gain 2.7 gives code 43, which is 2.6875 × 16, and digital gain 2.7
  // / 2.6875 ≈ 1.00465; for sp0a, gain 2.0 gives code 56 (3.5 × 16) and a digital gain of 2 / 3.5
  // ≈ 0.571, below one because the request is under the lowest gain.
  static const std::vector<Variant> all = {
      {"sp250a",
       {"sp250a"},
       {
           {2.7f, 300, 43, 300, 1.00465f, 2.6875f},
           {10.0f, 300, 128, 300, 1.25f, 8.0f},  // above the highest gain
           {0.5f, 300, 16, 300, 0.5f, 1.0f},     // below the lowest gain
           {1.0f, 0, 16, 0, 1.0f, 1.0f},
           {8.0f, 70000, 128, 70000 & 0xffff, 1.0f, 8.0f},  // lines kept in 16 bits
           {1.1f, 100, 17, 100, 1.1f / 1.0625f, 1.0625f},   // code truncated
       },
       {
           {15, 0x1234, "fd=01 03=12 04=34 24=10 01=01"},
           {16, 0x1234, "fd=01 03=12 04=34 24=10 01=01"},
           {128, 300, "fd=01 03=01 04=2c 24=80 01=01"},
           {200, 300, "fd=01 03=01 04=2c 24=80 01=01"},
           {-5, 300, "fd=01 03=01 04=2c 24=10 01=01"},
           {64, 70000, "fd=01 03=11 04=70 24=40 01=01"},  // lines not clamped
       },
       5,
       16},
      {"gc",
       {"gc034a", "gc033a"},
       {
           {6.0f, 300, 256, 300, 1.5f, kUntouched},
           {0.5f, 300, 64, 300, 0.5f, kUntouched},
           {2.5f, 300, 160, 300, 1.0f, kUntouched},
           {1.01f, 300, 64, 300, 1.01f, kUntouched},
       },
       {
           {128, 300, "fe=00 03=01 04=2c b6=02 b1=01 b2=04"},
           {256, 300, "fe=00 03=01 04=2c b6=04 b1=01 b2=0c"},
           {90, 300, "fe=00 03=01 04=2c b6=00 b1=01 b2=68"},
           {200, 5000, "fe=00 03=0f 04=ff b6=03 b1=01 b2=1c"},
           {64, 2, "fe=00 03=00 04=06 b6=00 b1=01 b2=00"},
           {65, 1, "fe=00 03=00 04=06 b6=00 b1=01 b2=04"},
           {10, 300, "fe=00 03=01 04=2c b6=00 b1=01 b2=00"},  // raised to 64
           {91, 300, "fe=00 03=01 04=2c b6=01 b1=01 b2=00"},
           {125, 300, "fe=00 03=01 04=2c b6=01 b1=01 b2=5c"},
           {126, 300, "fe=00 03=01 04=2c b6=02 b1=01 b2=00"},
           {177, 300, "fe=00 03=01 04=2c b6=02 b1=01 b2=64"},
           {178, 300, "fe=00 03=01 04=2c b6=03 b1=01 b2=00"},
           {241, 300, "fe=00 03=01 04=2c b6=03 b1=01 b2=58"},
           {242, 300, "fe=00 03=01 04=2c b6=04 b1=01 b2=00"},
           {100000, 300, "fe=00 03=01 04=2c b6=04 b1=19d b2=38"},
           {64, 0x1234, "fe=00 03=0f 04=ff b6=00 b1=01 b2=00"},
           {64, -3, "fe=00 03=00 04=06 b6=00 b1=01 b2=00"},
           {std::numeric_limits<int32_t>::max(), 4095, "fe=00 03=0f 04=ff b6=04 b1=3ab b2=5c"},
       },
       6,
       64},
      {"sp0a",
       {"sp0a08", "sp0a09"},
       {
           {2.0f, 300, 56, 300, 0.5714286f, 3.5f},
           {12.0f, 300, 160, 300, 1.2f, 10.0f},
           {5.0f, 300, 80, 300, 1.0f, 5.0f},
           {3.5f, 1, 56, 1, 1.0f, 3.5f},
       },
       {
           {55, 0x1234, "fd=00 03=12 04=34 24=38 01=01"},
           {56, 0x1234, "fd=00 03=12 04=34 24=38 01=01"},
           {160, 300, "fd=00 03=01 04=2c 24=a0 01=01"},
           {200, 300, "fd=00 03=01 04=2c 24=a0 01=01"},
       },
       5,
       56},
  };
  return all;
}

// A table as the service hands it over: ten entries, all words pre-set to
// sentinels so that anything written where it should not be shows.
struct ServiceTable {
  // Every entry and header word starts as a sentinel, and table.writes points at this object's own
  // array, so fill writes into storage the test can inspect.
  ServiceTable() {
    for (reg_write& w : writes) w = {kSentinel16, kSentinel16, kSentinel32};
    table.writes = writes;
    table.count = kSentinel16;
    table.addr_width = kSentinel32;
    table.data_width = kSentinel32;
    table.delay = kSentinel16;
    table.reserved_14 = kSentinel32;
  }
  // Formats the first count entries as "aa=dd" joined by spaces; %02x is a minimum width, so
  // values above 0xff print in full, as "b1=19d" in the GC cases.
  std::string written(uint16_t count) const {
    std::string text;
    for (uint16_t i = 0; i < count; ++i) {
      char entry[16];
      std::snprintf(entry, sizeof entry, "%s%02x=%02x", i ? " " : "", writes[i].addr,
                    writes[i].data);
      text += entry;
    }
    return text;
  }
  // True only if entries from first onward keep their sentinel address and data, no entry's delay
  // was written, and reserved_14 still holds its sentinel.
  bool untouched_from(size_t first) const {
    for (size_t i = first; i < 10; ++i) {
      if (writes[i].addr != kSentinel16 || writes[i].data != kSentinel16) return false;
    }
    for (const reg_write& w : writes) {
      if (w.delay != kSentinel32) return false;
    }
    return table.reserved_14 == kSentinel32;
  }
  reg_write writes[10];
  reg_table table{};
};

struct Subject {
  const Variant* variant;
  const char* sensor;
};

// One subject per sensor name, each pointing at its variant, so both GC sensors run the same GC
// cases and both SP0A sensors the SP0A ones.
std::vector<Subject> subjects() {
  std::vector<Subject> all;
  for (const Variant& v : variants()) {
    for (const char* sensor : v.sensors) all.push_back({&v, sensor});
  }
  return all;
}

class ExposureTest : public ::testing::TestWithParam<Subject> {
 protected:
  void SetUp() override {
    ops_ = ops_of(GetParam().sensor);
    ASSERT_NE(ops_.compute, nullptr);
    ASSERT_NE(ops_.fill, nullptr);
  }
  const Variant& variant() const { return *GetParam().variant; }
  Ops ops_;
};

TEST_P(ExposureTest, ComputeSplitsTheGain) {
  for (const ComputeCase& c : variant().compute) {
    SCOPED_TRACE(testing::Message() << "gain " << c.gain << ", lines " << c.lines);
    // GC variants expect sensor_gain and sensor_digital_gain to keep kUntouched; the other
    // variants must overwrite both.
    exposure_result result{kSentinel16, kSentinel16, kUntouched, kUntouched, kUntouched};
    ASSERT_EQ(ops_.compute(c.gain, c.lines, &result), 0);
    EXPECT_EQ(result.reg_gain, c.code);
    EXPECT_EQ(result.line_count, c.line_count);
    // A relative tolerance of 1e-5 of the expected value absorbs float rounding in quotients such
    // as 1.1 / 1.0625.
    EXPECT_NEAR(result.digital_gain, c.digital_gain, 1e-5f * c.digital_gain);
    EXPECT_EQ(result.sensor_gain, c.sensor_gain);
    EXPECT_EQ(result.sensor_digital_gain, c.sensor_gain == kUntouched ? kUntouched : 1.0f);
  }
}

TEST_P(ExposureTest, ComputeRefusesANullResult) { EXPECT_EQ(ops_.compute(2.0f, 300, nullptr), -1); }

// A NaN request takes the lowest gain's code instead of an undefined conversion.
TEST_P(ExposureTest, ComputeGivesNaNTheLowestCode) {
  exposure_result result{};
  ASSERT_EQ(ops_.compute(std::nanf(""), 300, &result), 0);
  EXPECT_EQ(result.reg_gain, variant().lowest_code);
  EXPECT_TRUE(std::isnan(result.digital_gain));
}

TEST_P(ExposureTest, FillWritesTheRegistersAndHeader) {
  for (const FillCase& c : variant().fill) {
    SCOPED_TRACE(testing::Message() << "gain code " << c.gain_code << ", lines " << c.lines);
    ServiceTable service;
    // The frame-length and other trailing arguments are held fixed, so the expected writes follow
    // from gain code and lines alone.
    ASSERT_EQ(ops_.fill(c.gain_code, c.lines, 1229, 17, 23, &service.table), 0);
    EXPECT_EQ(service.written(variant().written), c.writes);
    EXPECT_EQ(service.table.count, variant().written);
    EXPECT_EQ(service.table.addr_width, 1u);
    EXPECT_EQ(service.table.data_width, 1u);
    EXPECT_EQ(service.table.delay, 0u);
    EXPECT_EQ(service.table.writes, service.writes);
    // Besides the expected entries and header, nothing past the last written entry, no delay word
    // and no reserved word may change.
    EXPECT_TRUE(service.untouched_from(variant().written));
  }
}

TEST_P(ExposureTest, FillRefusesANullTable) {
  EXPECT_EQ(ops_.fill(128, 300, 1229, 0, 0, nullptr), -1);
  // A table whose writes pointer is null is refused as well, and count keeps its sentinel, so the
  // refusal comes before any header field is set.
  ServiceTable without_array;
  without_array.table.writes = nullptr;
  EXPECT_EQ(ops_.fill(128, 300, 1229, 0, 0, &without_array.table), -1);
  EXPECT_EQ(without_array.table.count, kSentinel16);
}

// Each instance is named after its sensor, e.g. ExposureTest.ComputeSplitsTheGain/gc034a.
INSTANTIATE_TEST_SUITE_P(Imagers, ExposureTest, ::testing::ValuesIn(subjects()),
                         [](const auto& info) { return std::string(info.param.sensor); });

// Line count 1 with a gain code of at most 64 is no change: nothing is written,
// and the test comes before the null test.
TEST(GcFill, SingleLineAtUnityGainLeavesTheTableAlone) {
  for (const char* sensor : {"gc034a", "gc033a"}) {
    Ops ops = ops_of(sensor);
    ASSERT_NE(ops.fill, nullptr);
    // Codes of 10 and -1 show that any code at or below 64 counts as unity gain here.
    for (int32_t gain_code : {64, 10, -1}) {
      ServiceTable service;
      EXPECT_EQ(ops.fill(gain_code, 1, 506, 0, 0, &service.table), 0);
      EXPECT_EQ(service.table.count, kSentinel16);
      EXPECT_EQ(service.table.addr_width, kSentinel32);
      EXPECT_TRUE(service.untouched_from(0));
    }
    EXPECT_EQ(ops.fill(64, 1, 506, 0, 0, nullptr), 0);
    // A code of 65 or a second line leaves the no-change case, so the null table is then refused.
    EXPECT_EQ(ops.fill(65, 1, 506, 0, 0, nullptr), -1);
    EXPECT_EQ(ops.fill(64, 2, 506, 0, 0, nullptr), -1);
  }
}

// The GC writes follow the library's exposure register map.
TEST(GcFill, RegistersComeFromTheExposureMap) {
  struct Case {
    exposure_reg_map regs;
    const char* writes;
  };
  // The second map moves the exposure and gain registers, and the other writes follow them: 03 to
  // 10 puts the low line byte at 11, and b2 to 40 puts b6 at 44 and b1 at 3f, the same offsets as
  // in the first map.
  const Case cases[] = {
      {{0x03, 0xb2, 0, 0}, "fe=00 03=01 04=2c b6=02 b1=01 b2=04"},
      {{0x10, 0x40, 0, 0}, "fe=00 10=01 11=2c 44=02 3f=01 40=04"},
  };
  for (const Case& c : cases) {
    ServiceTable service;
    ASSERT_EQ(mfx::sensors::fill_gc_exposure(c.regs, 128, 300, &service.table), 0);
    EXPECT_EQ(service.written(6), c.writes);
  }
}

class Sp0aFillLog : public ::testing::Test {
 protected:
  void SetUp() override { setenv("LOGCAT_FILE", (dir_.path() + "/logcat").c_str(), 1); }
  void TearDown() override { unsetenv("LOGCAT_FILE"); }
  std::string logged() const { return read_file(dir_.path() + "/logcat"); }
  TempDir dir_;
};

// One line per call that has a table, with the values as received.
TEST_F(Sp0aFillLog, LogsEachCallUnderItsOwnName) {
  // The fill lines carry an empty tag, so only "E/" and the pid come before the message.
  const std::string prefix = "E/(" + std::to_string(getpid()) + "): ";
  std::string expected;
  for (const char* sensor : {"sp0a08", "sp0a09"}) {
    Ops ops = ops_of(sensor);
    ASSERT_NE(ops.fill, nullptr);
    ServiceTable service;
    ASSERT_EQ(ops.fill(55, 0x1234, 499, 0, 0, &service.table), 0);
    // A negative gain, a line count beyond 16 bits and a negative frame length are logged exactly
    // as passed, e.g. "gain=-3,line=70000,fl_lines=-1".
    ASSERT_EQ(ops.fill(-3, 70000, -1, 0, 0, &service.table), 0);
    // The call without a table returns -1 and adds no line, so the expected text holds two lines
    // per sensor.
    ASSERT_EQ(ops.fill(55, 0x1234, 499, 0, 0, nullptr), -1);
    expected += prefix + sensor +
                "_fill_exposure_array:529 aec_process_fast_smooth_convergence "
                "gain=55,line=4660,fl_lines=499\n";
    expected += prefix + sensor +
                "_fill_exposure_array:529 aec_process_fast_smooth_convergence "
                "gain=-3,line=70000,fl_lines=-1\n";
  }
  EXPECT_EQ(logged(), expected);
}

TEST_F(Sp0aFillLog, OtherVariantsDoNotLog) {
  for (const char* sensor : {"sp250a", "gc034a", "gc033a"}) {
    Ops ops = ops_of(sensor);
    ASSERT_NE(ops.fill, nullptr);
    ServiceTable service;
    // The same kind of call that logs for SP0A sensors must leave the file empty for these.
    ASSERT_EQ(ops.fill(128, 300, 1229, 0, 0, &service.table), 0);
  }
  EXPECT_EQ(logged(), "");
}

}  // namespace
}  // namespace mfx::test::sensors
