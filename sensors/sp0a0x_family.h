// Settings of the SP0A08 and SP0A09 front cameras (640 x 480 RAW10 over MIPI
// CSI-2), twins that differ only in chip id, tuning names and the function name
// in the exposure log line. Included by the one data source of each library.
#pragma once

#include <cstdint>
#include <iterator>

#include "exposure.h"
#include "sensor_record.h"
#include "sensor_tables.h"

namespace mfx::sensors::sp0a0x {
namespace {

constexpr power_step kPowerUp[] = {
    step(POWER_REGULATOR, REGULATOR_IO, 0, 0),    step(POWER_REGULATOR, REGULATOR_ANALOGUE, 0, 0),
    step(POWER_GPIO, GPIO_RESET, GPIO_LOW, 0),    step(POWER_GPIO, GPIO_RESET, GPIO_HIGH, 10),
    step(POWER_GPIO, GPIO_STANDBY, GPIO_HIGH, 0), step(POWER_GPIO, GPIO_STANDBY, GPIO_LOW, 5),
    step(POWER_CLOCK, 0, kMasterClockHz, 10),     step(POWER_I2C_MUX, 0, 0, 0),
};

constexpr power_step kPowerDown[] = {
    step(POWER_I2C_MUX, 0, 0, 0),
    step(POWER_CLOCK, 0, kMasterClockHz, 5),  // clock off
    step(POWER_GPIO, GPIO_STANDBY, GPIO_HIGH, 1),
    step(POWER_GPIO, GPIO_RESET, GPIO_LOW, 1),
    step(POWER_REGULATOR, REGULATOR_IO, 0, 1),  // supplies off
    step(POWER_REGULATOR, REGULATOR_ANALOGUE, 0, 1),
};

constexpr fourcc_code rgb10{{'R', 'G', '1', '0'}};  // RGGB Bayer, 10 bits

// Register 0xfd selects the page; the sensor works in page 0.
// clang-format off
constexpr reg_write kInitWrites[] = {
    reg(0xfd, 0x00),
    reg(0x0b, 0x2c), reg(0x0c, 0x00), reg(0x0f, 0x3f), reg(0x10, 0x3e), reg(0x11, 0x00),
    reg(0x13, 0x18), reg(0x6c, 0x19), reg(0x6d, 0x00), reg(0x6f, 0x1a), reg(0x6e, 0x1b),
    reg(0x69, 0x1d), reg(0x71, 0x1b), reg(0x14, 0x01), reg(0x15, 0x1a), reg(0x16, 0x20),
    reg(0x17, 0x20), reg(0x70, 0x22), reg(0x6a, 0x28), reg(0x72, 0x2a), reg(0x1a, 0x0b),
    reg(0x1b, 0x03), reg(0x1e, 0x13), reg(0x1f, 0x01), reg(0x27, 0xfb), reg(0x28, 0x4f),
    reg(0x21, 0x0c), reg(0x22, 0x48),
    reg(0xfd, 0x00),
    reg(0xc4, 0x30), reg(0xb1, 0x01), reg(0xb3, 0x01), reg(0x9d, 0x85), reg(0x9c, 0x0a),
    reg(0xcd, 0x0c), reg(0x31, 0x06),
    reg(0x24, 0x28),  // initial gain
    reg(0x0a, 0x06), reg(0x01, 0x01),
    reg(0xfd, 0x01),
    reg(0xfb, 0x73), reg(0x15, 0x50), reg(0x16, 0x2c),
    reg(0xfd, 0x00),
    reg(0x01, 0x01),
};
// clang-format on
static_assert(std::size(kInitWrites) == 45);

// Register 0xa4 of page 0 switches the MIPI output on and off.
constexpr reg_write kStartWrites[] = {reg(0xfd, 0x00), reg(0xa4, 0x01)};
constexpr reg_write kStopWrites[] = {reg(0xfd, 0x00), reg(0xa4, 0x00)};
// No group hold and one mode: 0xff = 0xff is a harmless write.
constexpr reg_write kNoOpWrites[] = {reg(0xff, 0xff)};

constexpr reg_table kInit = table(kInitWrites, 10);

// The record of one twin: only the chip id, the tuning names and the exposure
// functions' names differ.
constexpr sensor_parts parts(uint16_t chip_id, const tuning_list& tuning, const exposure_ops& ops) {
  return {
      .identity = {.camera_id = 1,
                   .i2c_address = 0x42,
                   .i2c_speed_mode = 1,
                   .reg_addr_width = 1,
                   .chip_id_reg = 0x00a0,
                   .chip_id = chip_id,
                   .power_up = kPowerUp,
                   .power_up_count = 8,
                   .power_down = kPowerDown,
                   .power_down_count = 6},
      .mount = {.modes = 1, .position = 1, .mount_angle = 90},
      // The exposure function writes fixed registers; the service uses none.
      .exposure_regs = {.integration_reg = 0x00ff, .gain_reg = 0x00ff},
      .aec = {.max_gain = 10.0f, .max_line_count = 30000},
      .pixel_size_um = 1.75f,
      .lanes = {.lane_assign = 0x0004, .lane_mask = 0x18, .interface = 1},
      .embedded_decode_format = 1,
      .image_fourcc = &rgb10,
      .embedded_fourcc = &kEmbeddedDataFourcc,
      .init = &kInit,
      .start = table(kStartWrites, 0),
      .stop = table(kStopWrites, 0),
      .no_op = table(kNoOpWrites, 0),
      .mode = {.width = 640,
               .height = 480,
               .line_length = 806,
               .frame_length = 499,
               .pixel_clock_hz = 12000000,  // 29.84 frames per second
               .output_clock_hz = 12000000,
               .binning = 0,
               .min_fps = 7.5f,
               .max_fps = 30.0f,
               .mode_flags = 1},
      .phy_shared_mode = 1,
      .hdr_skip_frames = 1,
      .pipeline_delay_frames = 2,
      .exposure_table_capacity = 10,
      .tuning = &tuning,
      .ops = &ops,
      .aux_word = 2,
  };
}

int32_t compute(float gain, int32_t line_count, exposure_result* result) {
  return compute_exposure(kSp0aGainSplit, gain, line_count, result);
}

}  // namespace
}  // namespace mfx::sensors::sp0a0x
