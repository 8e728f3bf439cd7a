// Building blocks of the sensor records: values every sensor shares, small
// constexpr helpers, and record_builder, which lays out a whole record from what
// sets one sensor apart. Included by the one data source of each sensor library,
// so every library holds its own copy of these objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensor_record.h"

namespace mfx::sensors {

// Sensor master clock of every module on this handset.
inline constexpr uint32_t kMasterClockHz = 24000000;

constexpr power_step step(uint32_t kind, uint16_t index, uint32_t value, uint16_t delay) {
  return {.kind = kind, .index = index, .value = value, .delay = delay};
}

// A register write: one-byte address, one-byte data, no wait afterwards.
constexpr reg_write reg(uint16_t addr, uint16_t data) { return {.addr = addr, .data = data}; }

template <size_t N>
constexpr reg_table table(const reg_write (&writes)[N], uint16_t delay) {
  static_assert(N <= UINT16_MAX);
  return {.writes = writes,
          .count = static_cast<uint16_t>(N),
          .addr_width = 1,
          .data_width = 1,
          .delay = delay};
}

// Bayer raw, MIPI CSI-2, 10 bits per pixel.
constexpr output_kind kRaw10OverCsi2{.format = 0, .connection = 1, .raw_depth = 1};

// The service programs no size or timing registers: the register tables do.
constexpr output_reg_map kNoOutputRegs{.width_reg = 0x00ff,
                                       .height_reg = 0x00ff,
                                       .line_length_reg = 0x00ff,
                                       .frame_length_reg = 0x00ff};

// Service's steps for switching to an output mode, in order.
constexpr uint32_t kModeSteps[] = {0, 2, 4, 5, 6, 3, 1};
constexpr step_list kModeStepList{.codes = kModeSteps, .count = 7};

// Every module uses the same 2.93 mm f/2.8 lens; the pixel pitch is the sensor's.
constexpr lens_info lens(float pixel_size_um) {
  return {.focal_length_mm = 2.93f,
          .pixel_size_um = pixel_size_um,
          .f_number = 2.8f,
          .total_focal_distance = 1.2f,
          .horizontal_view_deg = 54.8f,
          .vertical_view_deg = 42.5f};
}

// Channel 0 carries the RAW10 image, channel 1 the sensor's embedded data.
constexpr channel_cfg kImageChannel{.channel_id = 0, .data_type = CSI_DT_RAW10, .decode_format = 2};
constexpr channel_cfg embedded_channel(uint8_t decode_format) {
  return {.channel_id = 1, .data_type = CSI_DT_EMBEDDED_8BIT, .decode_format = decode_format};
}

// Pixel-format code of the embedded-data stream.
inline constexpr fourcc_code kEmbeddedDataFourcc{{'M', 'E', 'T', 'A'}};

// Receiver and PHY settings of the single output mode: one lane, both channels.
constexpr csi_config csi(const channel_cfg (&channels)[2], uint8_t phy_shared_mode) {
  return {.rx_lane_count = 1,
          .rx_channel_count = 2,
          .rx_channels = {&channels[0], &channels[1]},
          .phy_lane_count = 1,
          .phy_settle_count = 0x14,
          .phy_shared_mode = phy_shared_mode};
}

constexpr tuning_set tuning(const char* common, const char* preview, const char* snapshot,
                            const char* video) {
  return {.common = common, .preview = preview, .snapshot = snapshot, .video = video};
}

// What sets one sensor's record apart; record_builder makes the rest.
struct sensor_parts {
  sensor_identity identity;
  mount_info mount;
  exposure_reg_map exposure_regs;
  aec_limits aec;
  float pixel_size_um;
  lane_config lanes;
  uint8_t embedded_decode_format;  // of channel 1
  const fourcc_code* image_fourcc;
  const fourcc_code* embedded_fourcc;
  const reg_table* init;  // the one initialisation table
  reg_table start;
  reg_table stop;
  reg_table no_op;  // stands for group hold on and off and the single mode's table
  mode_info mode;   // the single output mode
  uint8_t phy_shared_mode;
  uint16_t hdr_skip_frames;
  uint32_t pipeline_delay_frames;
  uint32_t exposure_table_capacity;
  const tuning_list* tuning;
  const exposure_ops* ops;
  uint32_t aux_word;
};

// The record of the sensor `parts` describes, and every object it points to that
// the sensors share in shape: two channels (RAW10 image, embedded data) and a
// stream on each, one output mode, one CSI configuration, no cropping.
template <const sensor_parts& parts>
struct record_builder {
  static constexpr lens_info kLens = lens(parts.pixel_size_um);
  static constexpr channel_cfg kChannels[2] = {kImageChannel,
                                               embedded_channel(parts.embedded_decode_format)};
  static constexpr stream_info kStreams[] = {
      {.channel_count = 1, .channel = &kChannels[0], .fourcc = parts.image_fourcc},
      {.channel_count = 1, .channel = &kChannels[1], .fourcc = parts.embedded_fourcc},
  };
  static constexpr stream_list kStreamList{.streams = kStreams, .count = 2};

  static constexpr reg_table_list kInitTableList{.tables = parts.init, .count = 1};
  static constexpr reg_table kGroupOn = parts.no_op;
  static constexpr reg_table kGroupOff = parts.no_op;
  static constexpr reg_table kModeTables[] = {parts.no_op};
  static constexpr reg_table_list kModeTableList{.tables = kModeTables, .count = 1};

  static constexpr mode_info kModes[] = {parts.mode};
  static constexpr mode_list kModeList{.modes = kModes, .count = 1};

  static constexpr csi_config kCsi = csi(kChannels, parts.phy_shared_mode);
  static constexpr const csi_config* kCsiConfigs[] = {&kCsi, nullptr};
  static constexpr csi_list kCsiList{.configs = kCsiConfigs, .count = 1};

  static inline crop_entry no_crop;  // zero: no cropping
  static constexpr crop_list kCropList{.entries = &no_crop, .count = 1};

  static constexpr sensor_record record{
      .identity = &parts.identity,
      .mount = &parts.mount,
      .output = &kRaw10OverCsi2,
      .output_regs = &kNoOutputRegs,
      .exposure_regs = &parts.exposure_regs,
      .aec = &parts.aec,
      .snapshot_wait_frames = 1,
      .skip_frames = 1,
      .hdr_skip_frames = parts.hdr_skip_frames,
      .pipeline_delay_frames = parts.pipeline_delay_frames,
      .exposure_table_capacity = parts.exposure_table_capacity,
      .lens = &kLens,
      .lanes = &parts.lanes,
      .channels = kChannels,
      .streams = &kStreamList,
      .channel_count = 2,
      .init_tables = &kInitTableList,
      .start_table = &parts.start,
      .stop_table = &parts.stop,
      .group_on_table = &kGroupOn,
      .group_off_table = &kGroupOff,
      .mode_steps = &kModeStepList,
      .mode_tables = &kModeTableList,
      .modes = &kModeList,
      .csi = &kCsiList,
      .crops = &kCropList,
      .tuning = parts.tuning,
      .exposure_ops = parts.ops,
      .aux_word = parts.aux_word,
  };
};

}  // namespace mfx::sensors
