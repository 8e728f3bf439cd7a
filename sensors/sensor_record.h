/* Sensor description record read by the camera service, shared by the five sensor libraries. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <assert.h>
#endif

/* Marks the few symbols a sensor library exports; everything else is hidden. */
#define SENSOR_EXPORT __attribute__((visibility("default")))

/* The camera service runs on 32-bit ARM: pointers are 4 bytes and every structure
 * below has the layout of that ABI. Gap and reserved members are spelt out so that
 * no byte is left to implicit padding there; all of them hold zero. */

typedef struct power_step {
  uint32_t kind;  /* 0 clock, 1 GPIO line, 2 voltage regulator, 3 I2C multiplexer */
  uint16_t index; /* GPIO: 0 reset, 1 standby; regulator: 0 digital, 1 I/O, 2 analogue */
  uint16_t gap_06;
  uint32_t value; /* clock: rate in Hz; GPIO: 0 low, 2 high */
  uint16_t delay; /* wait after the step, service's delay unit */
  uint16_t gap_0e;
  uint8_t reserved_10[40];
} power_step;

enum { POWER_CLOCK = 0, POWER_GPIO = 1, POWER_REGULATOR = 2, POWER_I2C_MUX = 3 };
enum { GPIO_RESET = 0, GPIO_STANDBY = 1 };
enum { REGULATOR_DIGITAL = 0, REGULATOR_IO = 1, REGULATOR_ANALOGUE = 2 };
enum { GPIO_LOW = 0, GPIO_HIGH = 2 };

typedef struct sensor_identity {
  uint8_t reserved_000[160];
  uint32_t camera_id;   /* 0 back, 1 front */
  uint16_t i2c_address; /* 8-bit write address */
  uint16_t gap_0a6;
  uint32_t i2c_speed_mode;
  uint32_t reg_addr_width; /* 1 = one-byte register addresses */
  uint16_t chip_id_reg;
  uint16_t chip_id;
  power_step power_up_slots[12];
  const power_step* power_up;
  uint16_t power_up_count;
  uint16_t gap_35a;
  power_step power_down_slots[12];
  const power_step* power_down; /* null when the sensor has no power-down sequence */
  uint16_t power_down_count;
  uint16_t gap_602;
  uint8_t reserved_604[24];
} sensor_identity;

typedef struct mount_info {
  uint32_t modes;
  uint32_t position;    /* 0 back, 1 front */
  uint32_t mount_angle; /* degrees */
} mount_info;

typedef struct output_kind {
  uint32_t format;     /* 0 Bayer raw */
  uint32_t connection; /* 1 MIPI CSI-2 */
  uint32_t raw_depth;  /* 1 = 10 bits per pixel */
} output_kind;

/* 0x00ff in every slot: the service writes no size or timing registers itself. */
typedef struct output_reg_map {
  uint16_t width_reg;
  uint16_t height_reg;
  uint16_t line_length_reg;
  uint16_t frame_length_reg;
} output_reg_map;

typedef struct exposure_reg_map {
  uint16_t integration_reg; /* first of the two exposure-line registers */
  uint16_t gain_reg;
  uint16_t vertical_offset; /* lines the frame length must exceed the exposure by */
  uint16_t gap_06;
} exposure_reg_map;

typedef struct aec_limits {
  uint8_t reserved_00[28];
  float max_gain; /* total analogue gain, as a factor */
  uint32_t max_line_count;
} aec_limits;

typedef struct lens_info {
  float focal_length_mm;
  float pixel_size_um;
  float f_number;
  float total_focal_distance;
  float horizontal_view_deg;
  float vertical_view_deg;
  uint8_t reserved_18[20];
} lens_info;

typedef struct lane_config {
  uint16_t lane_assign; /* 4-bit physical lane per logical data lane, lane 0 lowest */
  uint8_t lane_mask;    /* one bit per physical lane in use */
  uint8_t interface;
  uint8_t core[2];
  uint8_t phy;
  uint8_t gap_07;
} lane_config;

/* Byte-aligned: entries are packed back to back, three bytes each. */
typedef struct channel_cfg {
  uint8_t channel_id;
  uint8_t data_type; /* CSI-2 data type: 0x2b RAW10, 0x12 embedded 8-bit data */
  uint8_t decode_format;
} channel_cfg;

enum { CSI_DT_EMBEDDED_8BIT = 0x12, CSI_DT_RAW10 = 0x2b };

/* Four ASCII characters in memory order, a V4L2-style code read little-endian. */
typedef struct fourcc_code {
  char chars[4];
} fourcc_code;

typedef struct stream_info {
  uint16_t channel_count;
  uint16_t gap_02;
  const channel_cfg* channel;
  const fourcc_code* fourcc;
} stream_info;

typedef struct stream_list {
  const stream_info* streams;
  uint32_t count;
} stream_list;

typedef struct reg_write {
  uint16_t addr;
  uint16_t data;
  uint32_t delay;
} reg_write;

typedef struct reg_table {
  /* The record's own tables are constant; the table the service hands to an
   * exposure fill function points at the service's writable array. */
  const reg_write* writes;
  uint16_t count;
  uint16_t gap_06;
  uint32_t addr_width; /* 1 = one-byte register address */
  uint32_t data_width; /* 1 = one-byte data */
  uint16_t delay;      /* wait after the whole table */
  uint16_t gap_12;
  uint32_t reserved_14;
} reg_table;

typedef struct reg_table_list {
  const reg_table* tables;
  uint32_t count;
} reg_table_list;

typedef struct step_list {
  const uint32_t* codes;
  uint32_t count;
} step_list;

typedef struct mode_info {
  uint16_t width;
  uint16_t height;
  uint16_t line_length;  /* pixel clocks per line, blanking included */
  uint16_t frame_length; /* lines per frame, blanking included */
  uint32_t pixel_clock_hz;
  uint32_t output_clock_hz;
  uint16_t binning;
  uint16_t gap_12;
  float min_fps;
  float max_fps;
  uint32_t mode_flags;
  uint32_t reserved_20;
} mode_info;

typedef struct mode_list {
  const mode_info* modes;
  uint32_t count;
} mode_list;

/* Receiver settings (up to 0x80), then PHY settings, of one output mode. */
typedef struct csi_config {
  uint8_t rx_lane_count;
  uint8_t gap_01;
  uint16_t rx_lane_assign;
  uint8_t rx_phy;
  uint8_t gap_05[3];
  uint32_t rx_clock;
  uint8_t rx_channel_count;
  channel_cfg rx_channels_inline[16];
  uint8_t gap_3d[3];
  const channel_cfg* rx_channels[16];
  uint8_t phy_lane_count;
  uint8_t phy_settle_count;
  uint16_t phy_lane_mask;
  uint8_t phy_shared_mode;
  uint8_t phy_core;
  uint8_t gap_86[2];
  uint32_t phy_clock;
  uint32_t reserved_8c;
} csi_config;

/* Points at an array of csi_config pointers closed by a null pointer. */
typedef struct csi_list {
  const csi_config* const* configs;
  uint32_t count;
} csi_list;

typedef struct crop_entry {
  uint32_t reserved[2];
} crop_entry;

typedef struct crop_list {
  const crop_entry* entries;
  uint32_t count;
} crop_list;

typedef struct tuning_set {
  const char* common;
  const char* preview;
  const char* snapshot;
  const char* video;
  const char* reserved[2];
} tuning_set;

typedef struct tuning_list {
  const tuning_set* sets;
  uint32_t count;
} tuning_list;

/* Written by compute; the service owns it. */
typedef struct exposure_result {
  uint16_t reg_gain;   /* sensor gain code */
  uint16_t line_count; /* exposure lines as requested, low 16 bits */
  float digital_gain;  /* requested gain over the gain the code achieves */
  float sensor_gain;
  float sensor_digital_gain;
} exposure_result;

/* compute: requested total gain, exposure lines, result. 0, or -1 for a null result.
 * fill: gain code, exposure lines, frame length in lines, two values no sensor
 * reads, the service's table. 0, or -1 for a null table. */
typedef struct exposure_ops {
  int32_t (*compute)(float gain, int32_t line_count, exposure_result* result);
  int32_t (*fill)(int32_t gain_code, int32_t line_count, int32_t fl_lines, int32_t unused_a,
                  int32_t unused_b, reg_table* table);
} exposure_ops;

typedef struct sensor_record {
  const sensor_identity* identity;
  const mount_info* mount;
  const void* reserved_08;
  const void* reserved_0c;
  const output_kind* output;
  const void* reserved_14;
  const output_reg_map* output_regs;
  const exposure_reg_map* exposure_regs;
  const void* reserved_20;
  const aec_limits* aec;
  uint16_t snapshot_wait_frames;
  uint16_t skip_frames;
  uint16_t hdr_skip_frames;
  uint16_t gap_2e;
  uint32_t pipeline_delay_frames;
  uint32_t exposure_table_capacity; /* reg_write entries the service gives to fill */
  const lens_info* lens;
  const void* reserved_3c;
  const lane_config* lanes;
  const channel_cfg* channels;
  const stream_list* streams;
  uint32_t channel_count;
  const reg_table_list* init_tables;
  const reg_table* start_table;
  const reg_table* stop_table;
  const reg_table* group_on_table;
  const reg_table* group_off_table;
  const step_list* mode_steps;
  const reg_table_list* mode_tables; /* index = output mode */
  const mode_list* modes;
  const csi_list* csi;
  const crop_list* crops;
  const tuning_list* tuning;
  const void* reserved_7c;
  const struct exposure_ops* exposure_ops;
  uint32_t reserved_84[11];
  uint32_t aux_word;
  uint32_t reserved_b4[49];
} sensor_record;

/* Entry points: each library defines its own; every call returns the same record. */
SENSOR_EXPORT void* sp250a_open_lib(void);
SENSOR_EXPORT void* gc034a_open_lib(void);
SENSOR_EXPORT void* gc033a_open_lib(void);
SENSOR_EXPORT void* sp0a08_open_lib(void);
SENSOR_EXPORT void* sp0a09_open_lib(void);

#ifdef __cplusplus
}
#endif

/* The service's 32-bit layout, checked wherever the libraries are built for it. */
#define SENSOR_AT(type, field, offset) \
  static_assert(sizeof(void*) != 4 || offsetof(type, field) == (offset), #type "." #field)
#define SENSOR_SIZE(type, size) \
  static_assert(sizeof(void*) != 4 || sizeof(type) == (size), "sizeof " #type)

SENSOR_SIZE(power_step, 56);
SENSOR_AT(power_step, kind, 0x00);
SENSOR_AT(power_step, index, 0x04);
SENSOR_AT(power_step, value, 0x08);
SENSOR_AT(power_step, delay, 0x0c);
SENSOR_AT(power_step, reserved_10, 0x10);

SENSOR_SIZE(sensor_identity, 1564);
SENSOR_AT(sensor_identity, camera_id, 0x0a0);
SENSOR_AT(sensor_identity, i2c_address, 0x0a4);
SENSOR_AT(sensor_identity, i2c_speed_mode, 0x0a8);
SENSOR_AT(sensor_identity, reg_addr_width, 0x0ac);
SENSOR_AT(sensor_identity, chip_id_reg, 0x0b0);
SENSOR_AT(sensor_identity, chip_id, 0x0b2);
SENSOR_AT(sensor_identity, power_up_slots, 0x0b4);
SENSOR_AT(sensor_identity, power_up, 0x354);
SENSOR_AT(sensor_identity, power_up_count, 0x358);
SENSOR_AT(sensor_identity, power_down_slots, 0x35c);
SENSOR_AT(sensor_identity, power_down, 0x5fc);
SENSOR_AT(sensor_identity, power_down_count, 0x600);
SENSOR_AT(sensor_identity, reserved_604, 0x604);

SENSOR_SIZE(mount_info, 12);
SENSOR_AT(mount_info, mount_angle, 8);
SENSOR_SIZE(output_kind, 12);
SENSOR_AT(output_kind, raw_depth, 8);
SENSOR_SIZE(output_reg_map, 8);
SENSOR_AT(output_reg_map, frame_length_reg, 6);
SENSOR_SIZE(exposure_reg_map, 8);
SENSOR_AT(exposure_reg_map, gain_reg, 2);
SENSOR_AT(exposure_reg_map, vertical_offset, 4);

SENSOR_SIZE(aec_limits, 36);
SENSOR_AT(aec_limits, max_gain, 28);
SENSOR_AT(aec_limits, max_line_count, 32);

SENSOR_SIZE(lens_info, 44);
SENSOR_AT(lens_info, pixel_size_um, 4);
SENSOR_AT(lens_info, vertical_view_deg, 20);
SENSOR_AT(lens_info, reserved_18, 24);

SENSOR_SIZE(lane_config, 8);
SENSOR_AT(lane_config, lane_mask, 2);
SENSOR_AT(lane_config, interface, 3);
SENSOR_AT(lane_config, core, 4);
SENSOR_AT(lane_config, phy, 6);

SENSOR_SIZE(channel_cfg, 3);
SENSOR_SIZE(fourcc_code, 4);

SENSOR_SIZE(stream_info, 12);
SENSOR_AT(stream_info, channel, 4);
SENSOR_AT(stream_info, fourcc, 8);

SENSOR_SIZE(reg_write, 8);
SENSOR_AT(reg_write, data, 2);
SENSOR_AT(reg_write, delay, 4);

SENSOR_SIZE(reg_table, 24);
SENSOR_AT(reg_table, count, 0x04);
SENSOR_AT(reg_table, addr_width, 0x08);
SENSOR_AT(reg_table, data_width, 0x0c);
SENSOR_AT(reg_table, delay, 0x10);
SENSOR_AT(reg_table, reserved_14, 0x14);

SENSOR_SIZE(reg_table_list, 8);
SENSOR_SIZE(step_list, 8);
SENSOR_SIZE(mode_list, 8);
SENSOR_SIZE(csi_list, 8);
SENSOR_SIZE(crop_list, 8);
SENSOR_SIZE(tuning_list, 8);
SENSOR_SIZE(stream_list, 8);
SENSOR_AT(stream_list, count, 4);

SENSOR_SIZE(mode_info, 36);
SENSOR_AT(mode_info, line_length, 0x04);
SENSOR_AT(mode_info, frame_length, 0x06);
SENSOR_AT(mode_info, pixel_clock_hz, 0x08);
SENSOR_AT(mode_info, output_clock_hz, 0x0c);
SENSOR_AT(mode_info, binning, 0x10);
SENSOR_AT(mode_info, min_fps, 0x14);
SENSOR_AT(mode_info, max_fps, 0x18);
SENSOR_AT(mode_info, mode_flags, 0x1c);
SENSOR_AT(mode_info, reserved_20, 0x20);

SENSOR_SIZE(csi_config, 144);
SENSOR_AT(csi_config, rx_lane_assign, 0x02);
SENSOR_AT(csi_config, rx_phy, 0x04);
SENSOR_AT(csi_config, rx_clock, 0x08);
SENSOR_AT(csi_config, rx_channel_count, 0x0c);
SENSOR_AT(csi_config, rx_channels_inline, 0x0d);
SENSOR_AT(csi_config, rx_channels, 0x40);
SENSOR_AT(csi_config, phy_lane_count, 0x80);
SENSOR_AT(csi_config, phy_settle_count, 0x81);
SENSOR_AT(csi_config, phy_lane_mask, 0x82);
SENSOR_AT(csi_config, phy_shared_mode, 0x84);
SENSOR_AT(csi_config, phy_core, 0x85);
SENSOR_AT(csi_config, phy_clock, 0x88);
SENSOR_AT(csi_config, reserved_8c, 0x8c);

SENSOR_SIZE(crop_entry, 8);
SENSOR_SIZE(tuning_set, 24);
SENSOR_AT(tuning_set, video, 12);
SENSOR_AT(tuning_set, reserved, 16);

SENSOR_SIZE(exposure_result, 16);
SENSOR_AT(exposure_result, line_count, 0x02);
SENSOR_AT(exposure_result, digital_gain, 0x04);
SENSOR_AT(exposure_result, sensor_gain, 0x08);
SENSOR_AT(exposure_result, sensor_digital_gain, 0x0c);
SENSOR_SIZE(exposure_ops, 8);

SENSOR_SIZE(sensor_record, 376);
SENSOR_AT(sensor_record, mount, 0x04);
SENSOR_AT(sensor_record, output, 0x10);
SENSOR_AT(sensor_record, output_regs, 0x18);
SENSOR_AT(sensor_record, exposure_regs, 0x1c);
SENSOR_AT(sensor_record, aec, 0x24);
SENSOR_AT(sensor_record, snapshot_wait_frames, 0x28);
SENSOR_AT(sensor_record, skip_frames, 0x2a);
SENSOR_AT(sensor_record, hdr_skip_frames, 0x2c);
SENSOR_AT(sensor_record, pipeline_delay_frames, 0x30);
SENSOR_AT(sensor_record, exposure_table_capacity, 0x34);
SENSOR_AT(sensor_record, lens, 0x38);
SENSOR_AT(sensor_record, lanes, 0x40);
SENSOR_AT(sensor_record, channels, 0x44);
SENSOR_AT(sensor_record, streams, 0x48);
SENSOR_AT(sensor_record, channel_count, 0x4c);
SENSOR_AT(sensor_record, init_tables, 0x50);
SENSOR_AT(sensor_record, start_table, 0x54);
SENSOR_AT(sensor_record, stop_table, 0x58);
SENSOR_AT(sensor_record, group_on_table, 0x5c);
SENSOR_AT(sensor_record, group_off_table, 0x60);
SENSOR_AT(sensor_record, mode_steps, 0x64);
SENSOR_AT(sensor_record, mode_tables, 0x68);
SENSOR_AT(sensor_record, modes, 0x6c);
SENSOR_AT(sensor_record, csi, 0x70);
SENSOR_AT(sensor_record, crops, 0x74);
SENSOR_AT(sensor_record, tuning, 0x78);
SENSOR_AT(sensor_record, exposure_ops, 0x80);
SENSOR_AT(sensor_record, reserved_84, 0x84);
SENSOR_AT(sensor_record, aux_word, 0xb0);
SENSOR_AT(sensor_record, reserved_b4, 0xb4);

#undef SENSOR_AT
#undef SENSOR_SIZE
