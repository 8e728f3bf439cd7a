// Settings of the GC034A and GC033A front cameras (640 x 480 RAW10 over MIPI
// CSI-2), twins that differ only in chip id and tuning names. Included by the one
// data source of each of the two libraries.
#pragma once

#include <cstdint>
#include <iterator>

#include "exposure.h"
#include "sensor_record.h"
#include "sensor_tables.h"

// Pixel-format codes of the two streams; the camera service looks them up by name.
extern "C" {
SENSOR_EXPORT extern const fourcc_code rgb10 = {{'B', 'G', '1', '0'}};  // BGGR Bayer, 10 bits
SENSOR_EXPORT extern const fourcc_code meta = {{'M', 'E', 'T', 'A'}};   // embedded data
}

namespace mfx::sensors::gc03xa {
namespace {

constexpr power_step kPowerUp[] = {
    step(POWER_REGULATOR, REGULATOR_IO, 0, 0),
    step(POWER_REGULATOR, REGULATOR_DIGITAL, 0, 0),
    step(POWER_REGULATOR, REGULATOR_ANALOGUE, 0, 0),
    step(POWER_GPIO, GPIO_STANDBY, GPIO_HIGH, 0),
    step(POWER_CLOCK, 0, kMasterClockHz, 5),
    step(POWER_GPIO, GPIO_STANDBY, GPIO_LOW, 0),
    // reset pulse: high, low, high
    step(POWER_GPIO, GPIO_RESET, GPIO_HIGH, 1),
    step(POWER_GPIO, GPIO_RESET, GPIO_LOW, 1),
    step(POWER_GPIO, GPIO_RESET, GPIO_HIGH, 1),
};

// Exposure lines in 0x03 (bits 8-11) and 0x04; gain registers around 0xb2.
constexpr exposure_reg_map kExposureRegs{.integration_reg = 0x0003, .gain_reg = 0x00b2};

// Register 0xfe selects the page; 0x80 written to it resets the sensor.
// clang-format off
constexpr reg_write kInitWrites[] = {
    reg(0xfe, 0x80), reg(0xfe, 0x80), reg(0xfe, 0x80),
    reg(0xf7, 0x01), reg(0xf8, 0x05), reg(0xf9, 0x0f), reg(0xfa, 0x00), reg(0xfc, 0x0f),
    reg(0xfe, 0x00), reg(0xfe, 0x00),
    // page 0: exposure 0x01c5 lines (0x03/0x04), window 488 x 648 (0x0d-0x10)
    reg(0x03, 0x01), reg(0x04, 0xc5), reg(0x05, 0x03), reg(0x06, 0x7b), reg(0x07, 0x00),
    reg(0x08, 0x06), reg(0x0a, 0x00), reg(0x0c, 0x08), reg(0x0d, 0x01), reg(0x0e, 0xe8),
    reg(0x0f, 0x02), reg(0x10, 0x88), reg(0x17, 0x54), reg(0x18, 0x12), reg(0x19, 0x07),
    reg(0x1a, 0x1b), reg(0x1d, 0x48), reg(0x1e, 0x50), reg(0x1f, 0x80), reg(0x23, 0x01),
    reg(0x24, 0xc8), reg(0x27, 0xaf), reg(0x28, 0x24), reg(0x29, 0x1a), reg(0x2f, 0x14),
    reg(0x30, 0x00), reg(0x31, 0x04), reg(0x32, 0x08), reg(0x33, 0x0c), reg(0x34, 0x0d),
    reg(0x35, 0x0e), reg(0x36, 0x0f), reg(0x72, 0x98), reg(0x73, 0x1a), reg(0x74, 0x47),
    reg(0x76, 0x82), reg(0x7a, 0xcb), reg(0xc2, 0x0c), reg(0xce, 0x03), reg(0xcf, 0x48),
    reg(0xeb, 0x78), reg(0xd0, 0x10), reg(0xdc, 0x75),
    reg(0xfe, 0x00),
    // output size: 0x01e0 = 480 lines (0x95/0x96), 0x0280 = 640 pixels (0x97/0x98)
    reg(0x89, 0x03), reg(0x8d, 0x02), reg(0x90, 0x01), reg(0x92, 0x05), reg(0x94, 0x01),
    reg(0x95, 0x01), reg(0x96, 0xe0), reg(0x97, 0x02), reg(0x98, 0x80),
    reg(0xfe, 0x00),
    // gain: pre-gain in 0xb1/0xb2, analogue step in 0xb6
    reg(0xb0, 0x50), reg(0xb1, 0x01), reg(0xb2, 0x00), reg(0xb3, 0x40), reg(0xb4, 0x40),
    reg(0xb5, 0x40), reg(0xb6, 0x00),
    reg(0x40, 0x26), reg(0x4f, 0x3c), reg(0x4e, 0x00),
    reg(0xfe, 0x00),
    reg(0xe0, 0x9f), reg(0xe1, 0x90), reg(0xe4, 0x0f), reg(0xe5, 0xff),
    reg(0xfe, 0x00),
    // page 3: MIPI transmitter; 0x10 = 0 keeps the output off until start,
    // 0x11 = RAW10 data type, 0x12/0x13 = 0x0320 = 800 bytes per 640-pixel line
    reg(0xfe, 0x03),
    reg(0x01, 0x03), reg(0x02, 0x22), reg(0x03, 0x96), reg(0x04, 0x01), reg(0x05, 0x00),
    reg(0x06, 0x80), reg(0x10, 0x00), reg(0x11, 0x2b), reg(0x12, 0x20), reg(0x13, 0x03),
    reg(0x15, 0x02), reg(0x21, 0x10), reg(0x22, 0x00), reg(0x23, 0x10), reg(0x24, 0x10),
    reg(0x25, 0x10), reg(0x26, 0x03), reg(0x29, 0x01), reg(0x2a, 0x0a), reg(0x2b, 0x03),
    reg(0xfe, 0x00),
    reg(0xf9, 0x0e), reg(0xfc, 0x0e),
    reg(0xfe, 0x00),
    reg(0x25, 0xa2), reg(0x3f, 0x1a),
};
// clang-format on
static_assert(std::size(kInitWrites) == 107);

// Streaming: page 3 register 0x10 = 0x90 on, 0x00 off.
constexpr reg_write kStartWrites[] = {reg(0xfe, 0x00), reg(0x25, 0xe2), reg(0x89, 0x03),
                                      reg(0xfe, 0x03), reg(0x10, 0x90), reg(0xfe, 0x00)};
constexpr reg_write kStopWrites[] = {reg(0xfe, 0x03), reg(0x10, 0x00), reg(0xfe, 0x00)};
// No group hold and one mode: page select 0 is a harmless write.
constexpr reg_write kNoOpWrites[] = {reg(0xfe, 0x00)};

constexpr reg_table kInit = table(kInitWrites, 10);

// The record of one twin: only the chip id, the tuning names and the exposure
// functions' names differ.
constexpr sensor_parts parts(uint16_t chip_id, const tuning_list& tuning, const exposure_ops& ops) {
  return {
      .identity = {.camera_id = 1,
                   .i2c_address = 0x42,
                   .i2c_speed_mode = 0,
                   .reg_addr_width = 1,
                   .chip_id_reg = 0x00f0,
                   .chip_id = chip_id,
                   .power_up = kPowerUp,
                   .power_up_count = 9,
                   .power_down = nullptr,
                   .power_down_count = 0},
      .mount = {.modes = 0, .position = 1, .mount_angle = 270},
      .exposure_regs = kExposureRegs,
      .aec = {.max_gain = 4.0f, .max_line_count = 4095},
      .pixel_size_um = 2.25f,
      .lanes = {.lane_assign = 0x0004, .lane_mask = 0x18, .interface = 1},
      .embedded_decode_format = 2,
      .image_fourcc = &rgb10,
      .embedded_fourcc = &meta,
      .init = &kInit,
      .start = table(kStartWrites, 10),
      .stop = table(kStopWrites, 10),
      .no_op = table(kNoOpWrites, 0),
      .mode = {.width = 640,
               .height = 480,
               .line_length = 1579,
               .frame_length = 506,
               .pixel_clock_hz = 24000000,  // 30.04 frames per second
               .output_clock_hz = 320000000,
               .binning = 1,
               .min_fps = 8.0f,
               .max_fps = 30.0f,
               .mode_flags = 1},
      .phy_shared_mode = 1,
      .hdr_skip_frames = 0,
      .pipeline_delay_frames = 0,
      .exposure_table_capacity = 6,
      .tuning = &tuning,
      .ops = &ops,
      .aux_word = 0,
  };
}

int32_t compute(float gain, int32_t line_count, exposure_result* result) {
  return compute_exposure(kGcGainSplit, gain, line_count, result);
}

// The gain and exposure registers come from this library's own map.
int32_t fill(int32_t gain_code, int32_t line_count, reg_table* table) {
  return fill_gc_exposure(kExposureRegs, gain_code, line_count, table);
}

}  // namespace
}  // namespace mfx::sensors::gc03xa
