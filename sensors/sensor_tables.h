// Building blocks of the sensor records: values every sensor shares and small
// constexpr helpers. Included by the one data source of each sensor library, so
// every library holds its own copy of these objects.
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

}  // namespace mfx::sensors
