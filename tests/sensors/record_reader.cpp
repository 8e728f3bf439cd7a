// Byte-offset reader of the sensor records.
#include "record_reader.h"

#include <cinttypes>
#include <cstdio>
#include <initializer_list>

namespace mfx::test::sensors {
namespace {

// Lists longer than this are not walked (a corrupt count must not run away).
constexpr uint32_t kMaxListLength = 1000;

// Formats into a 128-byte stack buffer and returns it as a string; snprintf cuts off anything past
// 127 characters, which the short field renderings below never reach.
std::string format(const char* fmt, auto... args) {
  char text[128];
  std::snprintf(text, sizeof text, fmt, args...);
  return text;
}
std::string dec(uint64_t value) { return std::to_string(value); }
// Pads to at least two hex digits and prints wider values whole, so 0x3c gives "0x3c" and 0x1234
// gives "0x1234"; hex4 does the same with four digits.
std::string hex2(uint32_t value) { return format("0x%02" PRIx32, value); }
std::string hex4(uint32_t value) { return format("0x%04" PRIx32, value); }
// Uses %g, so 2.8f prints as "2.8" and 30.0f as "30".
std::string real(float value) { return format("%g", static_cast<double>(value)); }

// Byte range [offset, offset + size) of one named field, as given to expect_zero_outside.
struct Field {
  size_t offset;
  size_t size;
};

// Builds a Dump for one record: walk starts at the sensor_record, follows each pointer into its
// sub-structure and stores one rendered string per key in dump_. channels_ is shared state: walk
// sets it before streams and csi are read, because channel_name compares against it.
class Walker {
 public:
  Dump walk(Bytes record);

 private:
  // Every byte of [base, base + size) outside `named` must be zero.
  void expect_zero_outside(const std::string& what, Bytes base, size_t size,
                           std::initializer_list<Field> named);
  void put(const std::string& key, std::string value) { dump_[key] = std::move(value); }

  void identity(Bytes id);
  std::string power_steps(const std::string& key, Bytes steps, uint32_t count);
  void table(const std::string& key, Bytes table);
  // List header (pointer, count) at `list`; returns the element pointer.
  Bytes list(const std::string& key, Bytes list, uint32_t* count);
  std::string channel_name(Bytes channel) const;
  std::string fourcc(Bytes code) const;
  void csi(Bytes record);
  void modes(Bytes record);
  void tuning(Bytes record);

  Dump dump_;
  Bytes channels_ = nullptr;
};

// Each byte is tested against every named range, so the cost is size times the number of fields.
// Example: size 8 with named {{0, 6}} checks only bytes 6 and 7.
void Walker::expect_zero_outside(const std::string& what, Bytes base, size_t size,
                                 std::initializer_list<Field> named) {
  for (size_t i = 0; i < size; ++i) {
    bool is_named = false;
    for (const Field& f : named) is_named |= i >= f.offset && i < f.offset + f.size;
    if (!is_named && base[i] != 0) {
      // ADD_FAILURE is non-fatal, so the walk goes on. Only the first stray byte of a structure is
      // reported, which keeps one bad block from flooding the log.
      ADD_FAILURE() << what << ": byte at offset " << hex2(static_cast<uint32_t>(i)) << " is "
                    << hex2(base[i]) << ", not zero";
      return;
    }
  }
}

// Renders count steps as "(kind,index,value,delay)" separated by spaces. A null pointer gives
// "null" and a count of zero gives an empty string. The count is capped at kMaxListLength, and
// each step is zero-checked outside its four fields.
std::string Walker::power_steps(const std::string& key, Bytes steps, uint32_t count) {
  if (steps == nullptr) return "null";
  std::string text;
  for (uint32_t i = 0; i < count && i < kMaxListLength; ++i) {
    // Steps lie back to back, 56 bytes apart on the 32-bit target or sizeof(power_step) on a
    // 64-bit host.
    Bytes s = steps + i * SIZE_OF(power_step, 56);
    expect_zero_outside(key + "[" + dec(i) + "]", s, SIZE_OF(power_step, 56),
                        {{FIELD_AT(power_step, kind, 0x00), 4},
                         {FIELD_AT(power_step, index, 0x04), 2},
                         {FIELD_AT(power_step, value, 0x08), 4},
                         {FIELD_AT(power_step, delay, 0x0c), 2}});
    if (!text.empty()) text += ' ';
    text += "(" + dec(u32(s, FIELD_AT(power_step, kind, 0x00))) + "," +
            dec(u16(s, FIELD_AT(power_step, index, 0x04))) + "," +
            dec(u32(s, FIELD_AT(power_step, value, 0x08))) + "," +
            dec(u16(s, FIELD_AT(power_step, delay, 0x0c))) + ")";
  }
  return text;
}

void Walker::identity(Bytes id) {
  // Each power-step pointer is paired with the 16-bit count stored beside it, and only these four
  // slots are named in the check, so any bytes written in the inline step arrays fail it.
  const size_t up = FIELD_AT(sensor_identity, power_up, 0x354);
  const size_t up_count = FIELD_AT(sensor_identity, power_up_count, 0x358);
  const size_t down = FIELD_AT(sensor_identity, power_down, 0x5fc);
  const size_t down_count = FIELD_AT(sensor_identity, power_down_count, 0x600);
  // Reserved blocks, gaps and both twelve-slot inline step arrays stay zero.
  expect_zero_outside("identity", id, SIZE_OF(sensor_identity, 1564),
                      {{FIELD_AT(sensor_identity, camera_id, 0x0a0), 4},
                       {FIELD_AT(sensor_identity, i2c_address, 0x0a4), 2},
                       {FIELD_AT(sensor_identity, i2c_speed_mode, 0x0a8), 4},
                       {FIELD_AT(sensor_identity, reg_addr_width, 0x0ac), 4},
                       {FIELD_AT(sensor_identity, chip_id_reg, 0x0b0), 2},
                       {FIELD_AT(sensor_identity, chip_id, 0x0b2), 2},
                       {up, kPtr},
                       {up_count, 2},
                       {down, kPtr},
                       {down_count, 2}});
  put("identity.camera_id", dec(u32(id, FIELD_AT(sensor_identity, camera_id, 0x0a0))));
  put("identity.i2c_address", hex2(u16(id, FIELD_AT(sensor_identity, i2c_address, 0x0a4))));
  put("identity.i2c_speed_mode", dec(u32(id, FIELD_AT(sensor_identity, i2c_speed_mode, 0x0a8))));
  put("identity.reg_addr_width", dec(u32(id, FIELD_AT(sensor_identity, reg_addr_width, 0x0ac))));
  put("identity.chip_id_reg", hex4(u16(id, FIELD_AT(sensor_identity, chip_id_reg, 0x0b0))));
  put("identity.chip_id", hex4(u16(id, FIELD_AT(sensor_identity, chip_id, 0x0b2))));
  // The pointed-to steps are rendered and checked, while the count also gets its own key so a
  // mismatch between the two shows up in the dump.
  put("identity.power_up", power_steps("power_up", ptr(id, up), u16(id, up_count)));
  put("identity.power_up_count", dec(u16(id, up_count)));
  put("identity.power_down", power_steps("power_down", ptr(id, down), u16(id, down_count)));
  put("identity.power_down_count", dec(u16(id, down_count)));
}

// A reg_table header holds the writes pointer at 0, a 16-bit count, the two widths and a 16-bit
// delay. The count key and header key are written even when the writes pointer is null.
void Walker::table(const std::string& key, Bytes t) {
  if (t == nullptr) {
    put(key, "null");
    return;
  }
  const size_t count_at = FIELD_AT(reg_table, count, 0x04);
  const size_t addr_width = FIELD_AT(reg_table, addr_width, 0x08);
  const size_t data_width = FIELD_AT(reg_table, data_width, 0x0c);
  const size_t delay = FIELD_AT(reg_table, delay, 0x10);
  expect_zero_outside(key, t, SIZE_OF(reg_table, 24),
                      {{0, kPtr}, {count_at, 2}, {addr_width, 4}, {data_width, 4}, {delay, 2}});
  Bytes writes = ptr(t, 0);
  const uint16_t count = u16(t, count_at);
  std::string text;
  // Each write takes 8 bytes: a 16-bit address at 0, 16-bit data at 2 and a 32-bit wait at 4.
  // Example: address 0xfd, data 1 and wait 0 give "fd=01", and a wait of 5 gives "fd=01+5". The
  // count is 16 bits wide, so the loop runs at most 65535 times.
  for (uint16_t i = 0; writes != nullptr && i < count; ++i) {
    Bytes w = writes + i * 8u;
    if (!text.empty()) text += ' ';
    text += format("%02x=%02x", u16(w, 0), u16(w, 2));
    if (u32(w, 4) != 0) text += "+" + dec(u32(w, 4));  // a write with a wait
  }
  put(key, writes == nullptr ? "null" : text);
  put(key + ".count", dec(count));
  put(key + ".header",
      dec(u32(t, addr_width)) + ", " + dec(u32(t, data_width)) + ", " + dec(u16(t, delay)));
}

// Reads a list header of an element pointer at 0 and a 32-bit count. The dump keeps the stored
// count, but the caller gets it clamped. For example, a stored 5000 is shown as "5000" while
// *count becomes 1000. A null header gives "null", count 0 and a null return.
Bytes Walker::list(const std::string& key, Bytes l, uint32_t* count) {
  if (l == nullptr) {
    put(key, "null");
    *count = 0;
    return nullptr;
  }
  *count = std::min(u32(l, FIELD_AT(reg_table_list, count, 4)), kMaxListLength);
  put(key, dec(u32(l, FIELD_AT(reg_table_list, count, 4))));
  return ptr(l, 0);
}

// Channels are 3-byte entries starting at channels_, so only the first two entries get names
// ("ch0", "ch1"). Any other non-null pointer is "elsewhere", even when it falls inside the array.
std::string Walker::channel_name(Bytes channel) const {
  if (channel == nullptr) return "null";
  if (channel == channels_) return "ch0";
  if (channel == channels_ + 3) return "ch1";
  return "elsewhere";
}

std::string Walker::fourcc(Bytes code) const {
  if (code == nullptr) return "null";
  // Copies exactly four bytes, so the code needs no terminator.
  return std::string(reinterpret_cast<const char*>(code), 4);
}

// Only the first csi_config is dumped. The terminator check reads the pointer slot just past the
// clamped count of entries.
void Walker::csi(Bytes record) {
  uint32_t count = 0;
  Bytes configs = list("csi", ptr(record, FIELD_AT(sensor_record, csi, 0x70)), &count);
  if (configs == nullptr) return;
  // The pointer array ends with a null pointer after the last entry.
  put("csi.terminator", ptr(configs, count * kPtr) == nullptr ? "null" : "missing");
  // A list with count zero ends the walk here, after the terminator key is stored.
  Bytes c = count > 0 ? ptr(configs, 0) : nullptr;
  if (c == nullptr) return;
  const size_t rx_channels = FIELD_AT(csi_config, rx_channels, 0x40);
  expect_zero_outside("csi_config", c, SIZE_OF(csi_config, 144),
                      {{FIELD_AT(csi_config, rx_lane_count, 0x00), 1},
                       {FIELD_AT(csi_config, rx_lane_assign, 0x02), 2},
                       {FIELD_AT(csi_config, rx_phy, 0x04), 1},
                       {FIELD_AT(csi_config, rx_clock, 0x08), 4},
                       {FIELD_AT(csi_config, rx_channel_count, 0x0c), 1},
                       {rx_channels, 16 * kPtr},
                       {FIELD_AT(csi_config, phy_lane_count, 0x80), 1},
                       {FIELD_AT(csi_config, phy_settle_count, 0x81), 1},
                       {FIELD_AT(csi_config, phy_lane_mask, 0x82), 2},
                       {FIELD_AT(csi_config, phy_shared_mode, 0x84), 1},
                       {FIELD_AT(csi_config, phy_core, 0x85), 1},
                       {FIELD_AT(csi_config, phy_clock, 0x88), 4}});
  put("csi.rx", dec(u8(c, FIELD_AT(csi_config, rx_lane_count, 0x00))) + ", " +
                    dec(u16(c, FIELD_AT(csi_config, rx_lane_assign, 0x02))) + ", " +
                    dec(u8(c, FIELD_AT(csi_config, rx_phy, 0x04))) + ", " +
                    dec(u32(c, FIELD_AT(csi_config, rx_clock, 0x08))) + ", " +
                    dec(u8(c, FIELD_AT(csi_config, rx_channel_count, 0x0c))));
  std::string pointers;
  // All 16 channel slots are scanned and null slots are skipped, giving "index:name" pairs such as
  // "0:ch0 2:ch1".
  for (size_t i = 0; i < 16; ++i) {
    Bytes channel = ptr(c, rx_channels + i * kPtr);
    if (channel == nullptr) continue;
    if (!pointers.empty()) pointers += ' ';
    pointers += dec(i) + ":" + channel_name(channel);
  }
  put("csi.rx_channels", pointers);
  // The settle count is shown in hex and the other phy values in decimal.
  put("csi.phy", dec(u8(c, FIELD_AT(csi_config, phy_lane_count, 0x80))) + ", " +
                     hex2(u8(c, FIELD_AT(csi_config, phy_settle_count, 0x81))) + ", " +
                     dec(u16(c, FIELD_AT(csi_config, phy_lane_mask, 0x82))) + ", " +
                     dec(u8(c, FIELD_AT(csi_config, phy_shared_mode, 0x84))) + ", " +
                     dec(u8(c, FIELD_AT(csi_config, phy_core, 0x85))) + ", " +
                     dec(u32(c, FIELD_AT(csi_config, phy_clock, 0x88))));
}

// Only the first mode is dumped. mode_info holds no pointers, so its 36-byte layout and fixed
// offsets hold on both targets. The gap at 0x12–0x13 and the tail at 0x20–0x23 must be zero.
void Walker::modes(Bytes record) {
  uint32_t count = 0;
  Bytes m = list("modes", ptr(record, FIELD_AT(sensor_record, modes, 0x6c)), &count);
  if (m == nullptr || count == 0) return;
  expect_zero_outside("mode_info", m, 36,
                      {{0x00, 2},
                       {0x02, 2},
                       {0x04, 2},
                       {0x06, 2},
                       {0x08, 4},
                       {0x0c, 4},
                       {0x10, 2},
                       {0x14, 4},
                       {0x18, 4},
                       {0x1c, 4}});
  put("mode.size", dec(u16(m, 0x00)) + " x " + dec(u16(m, 0x02)));
  put("mode.lengths", dec(u16(m, 0x04)) + ", " + dec(u16(m, 0x06)));
  put("mode.pixel_clock_hz", dec(u32(m, 0x08)));
  put("mode.output_clock_hz", dec(u32(m, 0x0c)));
  put("mode.binning", dec(u16(m, 0x10)));
  put("mode.fps", real(f32(m, 0x14)) + ", " + real(f32(m, 0x18)));
  put("mode.mode_flags", dec(u32(m, 0x1c)));
}

// When the list is non-null with a non-zero count, exactly six name pointers are read by position
// and mapped to the slot names below, whatever the count is. Each non-null pointer is read as a
// NUL-terminated string.
void Walker::tuning(Bytes record) {
  uint32_t count = 0;
  Bytes sets = list("tuning", ptr(record, FIELD_AT(sensor_record, tuning, 0x78)), &count);
  if (sets == nullptr || count == 0) return;
  const char* slots[] = {"common", "preview", "snapshot", "video", "spare1", "spare2"};
  for (size_t i = 0; i < 6; ++i) {
    Bytes name = ptr(sets, i * kPtr);
    put(std::string("tuning.") + slots[i],
        name == nullptr ? "null" : std::string(reinterpret_cast<const char*>(name)));
  }
}

// The record's own unnamed bytes are checked first, then each structure it points to is rendered.
// Null pointers add no key, except for lists and tables, which store "null".
Dump Walker::walk(Bytes r) {
  const auto at = [&](size_t offset) { return ptr(r, offset); };
  // Some ranges cover neighbouring fields: the 6 bytes at 0x28 hold the three 16-bit frame counts,
  // and the 8 bytes at 0x30 also cover exposure_table_capacity at 0x34.
  expect_zero_outside("sensor_record", r, SIZE_OF(sensor_record, 376),
                      {{FIELD_AT(sensor_record, identity, 0x00), kPtr},
                       {FIELD_AT(sensor_record, mount, 0x04), kPtr},
                       {FIELD_AT(sensor_record, output, 0x10), kPtr},
                       {FIELD_AT(sensor_record, output_regs, 0x18), kPtr},
                       {FIELD_AT(sensor_record, exposure_regs, 0x1c), kPtr},
                       {FIELD_AT(sensor_record, aec, 0x24), kPtr},
                       {FIELD_AT(sensor_record, snapshot_wait_frames, 0x28), 6},
                       {FIELD_AT(sensor_record, pipeline_delay_frames, 0x30), 8},
                       {FIELD_AT(sensor_record, lens, 0x38), kPtr},
                       {FIELD_AT(sensor_record, lanes, 0x40), kPtr},
                       {FIELD_AT(sensor_record, channels, 0x44), kPtr},
                       {FIELD_AT(sensor_record, streams, 0x48), kPtr},
                       {FIELD_AT(sensor_record, channel_count, 0x4c), 4},
                       {FIELD_AT(sensor_record, init_tables, 0x50), kPtr},
                       {FIELD_AT(sensor_record, start_table, 0x54), kPtr},
                       {FIELD_AT(sensor_record, stop_table, 0x58), kPtr},
                       {FIELD_AT(sensor_record, group_on_table, 0x5c), kPtr},
                       {FIELD_AT(sensor_record, group_off_table, 0x60), kPtr},
                       {FIELD_AT(sensor_record, mode_steps, 0x64), kPtr},
                       {FIELD_AT(sensor_record, mode_tables, 0x68), kPtr},
                       {FIELD_AT(sensor_record, modes, 0x6c), kPtr},
                       {FIELD_AT(sensor_record, csi, 0x70), kPtr},
                       {FIELD_AT(sensor_record, crops, 0x74), kPtr},
                       {FIELD_AT(sensor_record, tuning, 0x78), kPtr},
                       {FIELD_AT(sensor_record, exposure_ops, 0x80), kPtr},
                       {FIELD_AT(sensor_record, aux_word, 0xb0), 4}});

  if (Bytes id = at(FIELD_AT(sensor_record, identity, 0x00))) identity(id);

  if (Bytes m = at(FIELD_AT(sensor_record, mount, 0x04))) {
    put("mount", dec(u32(m, 0)) + ", " + dec(u32(m, 4)) + ", " + dec(u32(m, 8)));
  }
  if (Bytes o = at(FIELD_AT(sensor_record, output, 0x10))) {
    put("output", dec(u32(o, 0)) + ", " + dec(u32(o, 4)) + ", " + dec(u32(o, 8)));
  }
  if (Bytes o = at(FIELD_AT(sensor_record, output_regs, 0x18))) {
    put("output_regs",
        hex4(u16(o, 0)) + ", " + hex4(u16(o, 2)) + ", " + hex4(u16(o, 4)) + ", " + hex4(u16(o, 6)));
  }
  if (Bytes e = at(FIELD_AT(sensor_record, exposure_regs, 0x1c))) {
    // The map is 8 bytes, so the two bytes after the third 16-bit value must be zero.
    expect_zero_outside("exposure_reg_map", e, 8, {{0, 6}});
    put("exposure_regs", hex4(u16(e, 0)) + ", " + hex4(u16(e, 2)) + ", " + dec(u16(e, 4)));
  }
  if (Bytes a = at(FIELD_AT(sensor_record, aec, 0x24))) {
    // Only the float at 28 and the word at 32 may be set; the first 28 bytes must be zero.
    expect_zero_outside("aec_limits", a, 36, {{28, 8}});
    put("aec", real(f32(a, 28)) + ", " + dec(u32(a, 32)));
  }
  put("frames", dec(u16(r, FIELD_AT(sensor_record, snapshot_wait_frames, 0x28))) + ", " +
                    dec(u16(r, FIELD_AT(sensor_record, skip_frames, 0x2a))) + ", " +
                    dec(u16(r, FIELD_AT(sensor_record, hdr_skip_frames, 0x2c))));
  put("pipeline_delay_frames", dec(u32(r, FIELD_AT(sensor_record, pipeline_delay_frames, 0x30))));
  put("exposure_table_capacity",
      dec(u32(r, FIELD_AT(sensor_record, exposure_table_capacity, 0x34))));
  if (Bytes l = at(FIELD_AT(sensor_record, lens, 0x38))) {
    // Six floats fill the first 24 bytes, and the other 20 of the 44 must be zero.
    expect_zero_outside("lens_info", l, 44, {{0, 24}});
    std::string text;
    for (size_t i = 0; i < 6; ++i) text += (i ? ", " : "") + real(f32(l, i * 4));
    put("lens", text);
  }
  if (Bytes l = at(FIELD_AT(sensor_record, lanes, 0x40))) {
    expect_zero_outside("lane_config", l, 8, {{0, 7}});
    // Bytes 4 and 5 are joined by a space rather than a comma, which marks them as a pair in the
    // rendering.
    put("lanes", hex4(u16(l, 0)) + ", " + hex2(u8(l, 2)) + ", " + dec(u8(l, 3)) + ", " +
                     dec(u8(l, 4)) + " " + dec(u8(l, 5)) + ", " + dec(u8(l, 6)));
  }

  // This must be set before the streams and csi walks, because channel_name compares their
  // pointers against it.
  channels_ = at(FIELD_AT(sensor_record, channels, 0x44));
  const uint32_t channel_count = u32(r, FIELD_AT(sensor_record, channel_count, 0x4c));
  put("channel_count", dec(channel_count));
  std::string channel_text;
  // Channels are 3 bytes each with no padding, rendered as "{n, 0xNN, n}".
  for (uint32_t i = 0; channels_ != nullptr && i < channel_count && i < kMaxListLength; ++i) {
    Bytes c = channels_ + i * 3;
    channel_text +=
        (i ? " {" : "{") + dec(u8(c, 0)) + ", " + hex2(u8(c, 1)) + ", " + dec(u8(c, 2)) + "}";
  }
  put("channels", channel_text);

  uint32_t count = 0;
  // stream_info is 12 bytes on the target. Bytes 2–3 after the 16-bit id must be zero, and the
  // channel pointer is shown by name rather than by address.
  if (Bytes s = list("streams", at(FIELD_AT(sensor_record, streams, 0x48)), &count)) {
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
      Bytes info = s + i * SIZE_OF(stream_info, 12);
      expect_zero_outside("stream_info", info, SIZE_OF(stream_info, 12),
                          {{0, 2},
                           {FIELD_AT(stream_info, channel, 4), kPtr},
                           {FIELD_AT(stream_info, fourcc, 8), kPtr}});
      text += (i ? " {" : "{") + dec(u16(info, 0)) + ", " +
              channel_name(ptr(info, FIELD_AT(stream_info, channel, 4))) + ", " +
              fourcc(ptr(info, FIELD_AT(stream_info, fourcc, 8))) + "}";
    }
    put("streams.entries", text);
  }

  // The list's element pointer is treated as a reg_table itself, so only the first init table is
  // dumped.
  if (Bytes tables = list("init.tables", at(FIELD_AT(sensor_record, init_tables, 0x50)), &count)) {
    if (count > 0) table("init", tables);
  }
  table("start", at(FIELD_AT(sensor_record, start_table, 0x54)));
  table("stop", at(FIELD_AT(sensor_record, stop_table, 0x58)));
  table("group_on", at(FIELD_AT(sensor_record, group_on_table, 0x5c)));
  table("group_off", at(FIELD_AT(sensor_record, group_off_table, 0x60)));
  if (Bytes codes =
          list("mode_steps.count", at(FIELD_AT(sensor_record, mode_steps, 0x64)), &count)) {
    std::string text;
    // Mode step codes are 32-bit words laid 4 bytes apart.
    for (uint32_t i = 0; i < count; ++i) text += (i ? " " : "") + dec(u32(codes, i * 4));
    put("mode_steps", text);
  }
  if (Bytes tables = list("mode_tables", at(FIELD_AT(sensor_record, mode_tables, 0x68)), &count)) {
    // As with init, only the first mode table is rendered.
    if (count > 0) table("mode_table", tables);
  }
  modes(r);
  csi(r);
  if (Bytes crops = list("crops", at(FIELD_AT(sensor_record, crops, 0x74)), &count)) {
    // No fields are named, so every byte of the 8-byte crop entries must be zero, up to the
    // clamped count.
    expect_zero_outside("crop_entry", crops, 8 * count, {});
  }
  tuning(r);
  if (Bytes ops = at(FIELD_AT(sensor_record, exposure_ops, 0x80))) {
    // Only whether each of the two function pointers is set is recorded, never the address, which
    // differs from load to load.
    put("exposure_ops",
        std::string(ptr(ops, 0) ? "fn" : "null") + " " + (ptr(ops, kPtr) ? "fn" : "null"));
  }
  put("aux_word", dec(u32(r, FIELD_AT(sensor_record, aux_word, 0xb0))));
  // Moves the map out, leaving this Walker empty, so each Walker serves one walk.
  return std::move(dump_);
}

}  // namespace

// A fresh Walker is used per call, so channels_ and the map never carry over between records.
Dump dump_record(const void* record) { return Walker().walk(static_cast<Bytes>(record)); }

void* open_imager(const std::string& name) {
  // Handles are cached per name for the life of the process and never closed. A failed dlopen
  // leaves null in the map, so the next call tries again.
  static std::map<std::string, void*> handles;
  void*& handle = handles[name];
  if (handle == nullptr) {
    const std::string path = std::string(IMAGER_LIBRARY_DIR) + "/lib" + name + ".so";
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
  }
  return handle;
}

const void* open_record(const std::string& sensor) {
  // The symbol is optional; when it is absent the flag is left alone. It is zeroed before open_lib
  // runs, so that call sees it.
  if (sensor == "sp250a") {
    // The register override file belongs to the device; it is tested in a device root.
    if (auto* flag = find_symbol<int32_t>(sensor, "flag_sd")) *flag = 0;
  }
  using OpenLib = void* (*)();
  auto open_lib = reinterpret_cast<OpenLib>(
      dlsym(open_imager("imager_" + sensor), (sensor + "_open_lib").c_str()));
  // A missing entry point is reported and gives a null record, which callers must check.
  if (open_lib == nullptr) {
    ADD_FAILURE() << sensor << "_open_lib not found";
    return nullptr;
  }
  // Returns whatever open_lib returns, which may be null.
  return open_lib();
}

}  // namespace mfx::test::sensors
