// SP250A back camera: 1600 x 1200 RAW10 over MIPI CSI-2, register page 1.
#include "sp250a_override.h"

#include <cstdint>
#include <iterator>

#include "exposure.h"
#include "sensor_record.h"
#include "sensor_tables.h"

namespace mfx::sensors {
namespace {

constexpr power_step kPowerUp[] = {
    step(POWER_REGULATOR, REGULATOR_IO, 0, 0),
    step(POWER_REGULATOR, REGULATOR_ANALOGUE, 0, 0),
    step(POWER_REGULATOR, REGULATOR_DIGITAL, 0, 0),
    step(POWER_GPIO, GPIO_RESET, GPIO_LOW, 0),
    step(POWER_GPIO, GPIO_RESET, GPIO_HIGH, 10),
    step(POWER_GPIO, GPIO_STANDBY, GPIO_HIGH, 10),
    step(POWER_GPIO, GPIO_STANDBY, GPIO_LOW, 5),
    step(POWER_CLOCK, 0, kMasterClockHz, 10),
    step(POWER_I2C_MUX, 0, 0, 0),
};

constexpr fourcc_code rgb10{{'B', 'G', '1', '0'}};  // BGGR Bayer, 10 bits

// Register 0xfd selects the page; the sensor works in page 1.
// clang-format off
constexpr reg_write kInitWrites[] = {
    reg(0xfd, 0x01),
    // exposure lines 0x0173, gain 0xff, latched by 0x01 = 1
    reg(0x03, 0x01), reg(0x04, 0x73), reg(0x24, 0xff), reg(0x01, 0x01),
    reg(0x11, 0x30), reg(0x33, 0x50), reg(0x1c, 0x0c), reg(0x1e, 0x80), reg(0x29, 0x80),
    reg(0x2a, 0xda), reg(0x2c, 0x60), reg(0x21, 0x26), reg(0x25, 0x13), reg(0x27, 0x00),
    reg(0x55, 0x10), reg(0x66, 0x36), reg(0x68, 0x28), reg(0x72, 0x50), reg(0x58, 0x2a),
    reg(0x75, 0x60), reg(0x76, 0x05), reg(0x51, 0x30), reg(0x52, 0x2a),
    reg(0xd0, 0x03), reg(0xd1, 0x01), reg(0xd2, 0xd0), reg(0xd3, 0x02), reg(0xd4, 0x40),
    reg(0xfb, 0x7b), reg(0xf0, 0x00), reg(0xf1, 0x00), reg(0xf2, 0x00), reg(0xf3, 0x00),
    reg(0xa1, 0x04), reg(0xb1, 0x01), reg(0x3f, 0x00),
    reg(0xfd, 0x01), reg(0xff, 0xff),
};
// clang-format on
static_assert(std::size(kInitWrites) == 39);

// Register 0xac of page 1 switches the MIPI output on and off.
constexpr reg_write kStartWrites[] = {reg(0xfd, 0x01), reg(0xac, 0x01)};
constexpr reg_write kStopWrites[] = {reg(0xfd, 0x01), reg(0xac, 0x00)};
// The sensor has no group hold and one mode; 0xff = 0xff is a harmless write.
constexpr reg_write kNoOpWrites[] = {reg(0xff, 0xff)};

constexpr tuning_set kTuning[] = {
    tuning("libchromatix_sp250a_common.so", "libchromatix_sp250a_snapshot.so",
           "libchromatix_sp250a_snapshot.so", "libchromatix_sp250a_default_video.so")};
constexpr tuning_list kTuningList{.sets = kTuning, .count = 1};

int32_t sp250a_compute_exposure(float gain, int32_t line_count, exposure_result* result) {
  return compute_exposure(kSp250aGainSplit, gain, line_count, result);
}

int32_t sp250a_fill_exposure_array(int32_t gain_code, int32_t line_count, int32_t /*fl_lines*/,
                                   int32_t, int32_t, reg_table* table) {
  return fill_sp250a_exposure(gain_code, line_count, table);
}

constexpr exposure_ops kExposureOps{.compute = sp250a_compute_exposure,
                                    .fill = sp250a_fill_exposure_array};

}  // namespace

// Writable: the register override file may replace its writes (see sp250a_override.cpp).
constinit reg_table sp250a_init_table = table(kInitWrites, 10);

namespace {

constexpr sensor_parts kParts{
    .identity = {.camera_id = 0,
                 .i2c_address = 0x78,
                 .i2c_speed_mode = 1,
                 .reg_addr_width = 1,
                 .chip_id_reg = 0x0002,
                 .chip_id = 0x250a,
                 .power_up = kPowerUp,
                 .power_up_count = 9,
                 .power_down = nullptr,
                 .power_down_count = 0},
    .mount = {.modes = 0, .position = 0, .mount_angle = 90},
    // The exposure function writes fixed registers; the service uses none.
    .exposure_regs = {.integration_reg = 0x00ff, .gain_reg = 0x00ff},
    .aec = {.max_gain = 8.0f, .max_line_count = 30000},
    .pixel_size_um = 1.65f,
    .lanes = {.lane_assign = 0x4320, .lane_mask = 0x03, .interface = 1},
    .embedded_decode_format = 1,
    .image_fourcc = &rgb10,
    .embedded_fourcc = &kEmbeddedDataFourcc,
    .init = &sp250a_init_table,
    .start = table(kStartWrites, 0),
    .stop = table(kStopWrites, 0),
    .no_op = table(kNoOpWrites, 0),
    .mode = {.width = 1600,
             .height = 1200,
             .line_length = 2262,
             .frame_length = 1229,
             .pixel_clock_hz = 84000000,  // 30.22 frames per second
             .output_clock_hz = 84000000,
             .binning = 1,
             .min_fps = 7.5f,
             .max_fps = 30.0f,
             .mode_flags = 1},
    .phy_shared_mode = 0,
    .hdr_skip_frames = 1,
    .pipeline_delay_frames = 2,
    .exposure_table_capacity = 10,
    .tuning = &kTuningList,
    .ops = &kExposureOps,
    .aux_word = 2,
};

// Kept writable together with its initialisation table.
constinit sensor_record record = record_builder<kParts>::record;

}  // namespace
}  // namespace mfx::sensors

extern "C" SENSOR_EXPORT void* sp250a_open_lib(void) {
  if (flag_sd > 0) {
    _spsensor_sdcard();
    --flag_sd;
  }
  return &mfx::sensors::record;
}
