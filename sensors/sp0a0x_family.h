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

constexpr sensor_identity identity(uint16_t chip_id) {
  return {.camera_id = 1,
          .i2c_address = 0x42,
          .i2c_speed_mode = 1,
          .reg_addr_width = 1,
          .chip_id_reg = 0x00a0,
          .chip_id = chip_id,
          .power_up = kPowerUp,
          .power_up_count = 8,
          .power_down = kPowerDown,
          .power_down_count = 6};
}

constexpr mount_info kMount{.modes = 1, .position = 1, .mount_angle = 90};
// The exposure function writes fixed registers; the service uses none.
constexpr exposure_reg_map kExposureRegs{.integration_reg = 0x00ff, .gain_reg = 0x00ff};
constexpr aec_limits kAecLimits{.max_gain = 10.0f, .max_line_count = 30000};
constexpr lens_info kLens = lens(1.75f);
constexpr lane_config kLanes{.lane_assign = 0x0004, .lane_mask = 0x18, .interface = 1};
constexpr channel_cfg kChannels[2] = {kImageChannel, embedded_channel(1)};

constexpr fourcc_code rgb10{{'R', 'G', '1', '0'}};  // RGGB Bayer, 10 bits
constexpr fourcc_code meta{{'M', 'E', 'T', 'A'}};
constexpr stream_info kStreams[] = {
    {.channel_count = 1, .channel = &kChannels[0], .fourcc = &rgb10},
    {.channel_count = 1, .channel = &kChannels[1], .fourcc = &meta},
};
constexpr stream_list kStreamList{.streams = kStreams, .count = 2};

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

constexpr reg_table kInitTables[] = {table(kInitWrites, 10)};
constexpr reg_table_list kInitTableList{.tables = kInitTables, .count = 1};
constexpr reg_table kStart = table(kStartWrites, 0);
constexpr reg_table kStop = table(kStopWrites, 0);
constexpr reg_table kGroupOn = table(kNoOpWrites, 0);
constexpr reg_table kGroupOff = table(kNoOpWrites, 0);
constexpr reg_table kModeTables[] = {table(kNoOpWrites, 0)};
constexpr reg_table_list kModeTableList{.tables = kModeTables, .count = 1};

constexpr mode_info kModes[] = {{
    .width = 640,
    .height = 480,
    .line_length = 806,
    .frame_length = 499,
    .pixel_clock_hz = 12000000,  // 29.84 frames per second
    .output_clock_hz = 12000000,
    .binning = 0,
    .min_fps = 7.5f,
    .max_fps = 30.0f,
    .mode_flags = 1,
}};
constexpr mode_list kModeList{.modes = kModes, .count = 1};

constexpr csi_config kCsi = csi(kChannels, 1);
constexpr const csi_config* kCsiConfigs[] = {&kCsi, nullptr};
constexpr csi_list kCsiList{.configs = kCsiConfigs, .count = 1};

crop_entry no_crop;  // zero: no cropping
constexpr crop_list kCropList{.entries = &no_crop, .count = 1};

constexpr sensor_record record(const sensor_identity& identity, const tuning_list& tuning,
                               const exposure_ops& ops) {
  return {
      .identity = &identity,
      .mount = &kMount,
      .output = &kRaw10OverCsi2,
      .output_regs = &kNoOutputRegs,
      .exposure_regs = &kExposureRegs,
      .aec = &kAecLimits,
      .snapshot_wait_frames = 1,
      .skip_frames = 1,
      .hdr_skip_frames = 1,
      .pipeline_delay_frames = 2,
      .exposure_table_capacity = 10,
      .lens = &kLens,
      .lanes = &kLanes,
      .channels = kChannels,
      .streams = &kStreamList,
      .channel_count = 2,
      .init_tables = &kInitTableList,
      .start_table = &kStart,
      .stop_table = &kStop,
      .group_on_table = &kGroupOn,
      .group_off_table = &kGroupOff,
      .mode_steps = &kModeStepList,
      .mode_tables = &kModeTableList,
      .modes = &kModeList,
      .csi = &kCsiList,
      .crops = &kCropList,
      .tuning = &tuning,
      .exposure_ops = &ops,
      .aux_word = 2,
  };
}

int32_t compute(float gain, int32_t line_count, exposure_result* result) {
  return compute_exposure(kSp0aGainSplit, gain, line_count, result);
}

}  // namespace
}  // namespace mfx::sensors::sp0a0x
