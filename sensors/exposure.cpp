// The three exposure variants: gain split into a sensor code plus a digital rest,
// and the register writes that set a gain code and an exposure line count.
#include "exposure.h"

#include <android/log.h>

#include <algorithm>
#include <cstdint>

namespace mfx::sensors {
namespace {

// The service passes its own writable array in table->writes.
reg_write* writable_entries(reg_table* table) { return const_cast<reg_write*>(table->writes); }

// Sets addr and data; the entry's delay word stays the service's.
void put(reg_write& entry, uint16_t addr, uint32_t data) {
  entry.addr = addr;
  entry.data = static_cast<uint16_t>(data);
}

// One-byte addresses and data, no wait after the table; the reserved word stays.
void finish(reg_table* table, uint16_t count) {
  table->count = count;
  table->addr_width = 1;
  table->data_width = 1;
  table->delay = 0;
}

// SP250A and SP0A0x share the layout of the writes: page select, exposure lines
// high and low byte in 0x03/0x04, gain code in 0x24, then 0x01 = 1 to latch them.
void fill_sp_writes(uint16_t page, int32_t gain_code, int32_t min_code, int32_t max_code,
                    int32_t line_count, reg_table* table) {
  const auto lines = static_cast<uint32_t>(line_count);
  reg_write* out = writable_entries(table);
  put(out[0], 0xfd, page);
  put(out[1], 0x03, (lines >> 8) & 0xff);
  put(out[2], 0x04, lines & 0xff);
  put(out[3], 0x24, static_cast<uint32_t>(std::clamp(gain_code, min_code, max_code)));
  put(out[4], 0x01, 0x01);
  finish(table, 5);
}

// GC03xA analogue gain steps, in gain code units (64 = 1.0): 1.0, 1.421875,
// 1.96875, 2.78125 and 3.78125 times. A code selects the highest step it reaches.
struct GainStep {
  int64_t base;
  uint16_t step;
};
constexpr GainStep kGcGainSteps[] = {{64, 0}, {91, 1}, {126, 2}, {178, 3}, {242, 4}};

constexpr int32_t kGcMinLines = 6;
constexpr int32_t kGcMaxLines = 4095;  // 12-bit exposure register pair

}  // namespace

int32_t compute_exposure(const GainSplit& split, float gain, int32_t line_count,
                         exposure_result* result) {
  if (result == nullptr) return -1;
  float clamped = gain;
  if (!(gain >= split.lowest_gain)) {  // also catches NaN, which has no code
    clamped = split.lowest_gain;
  } else if (gain > split.highest_gain) {
    clamped = split.highest_gain;
  }
  const auto code = static_cast<uint32_t>(clamped * split.code_units);
  result->reg_gain = static_cast<uint16_t>(code);
  result->line_count = static_cast<uint16_t>(line_count);
  const uint32_t counted = std::min<uint32_t>(result->reg_gain, split.code_cap);
  const float achieved = static_cast<float>(counted) / split.code_units;
  result->digital_gain = gain / achieved;
  if (split.sets_sensor_gains) {
    result->sensor_gain = achieved;
    result->sensor_digital_gain = 1.0f;
  }
  return 0;
}

int32_t fill_sp250a_exposure(int32_t gain_code, int32_t line_count, reg_table* table) {
  if (table == nullptr || table->writes == nullptr) return -1;
  fill_sp_writes(0x01, gain_code, 16, 128, line_count, table);
  return 0;
}

int32_t fill_sp0a_exposure(const char* function_name, int32_t gain_code, int32_t line_count,
                           int32_t fl_lines, reg_table* table) {
  if (table == nullptr || table->writes == nullptr) return -1;
  __android_log_print(ANDROID_LOG_ERROR, nullptr,
                      "%s:%d aec_process_fast_smooth_convergence gain=%d,line=%d,fl_lines=%d\n",
                      function_name, 529, gain_code, line_count, fl_lines);
  fill_sp_writes(0x00, gain_code, 56, 160, line_count, table);
  return 0;
}

int32_t fill_gc_exposure(const exposure_reg_map& regs, int32_t gain_code, int32_t line_count,
                         reg_table* table) {
  if (line_count == 1 && gain_code <= 64) return 0;
  if (table == nullptr || table->writes == nullptr) return -1;

  const int64_t g = std::max<int64_t>(gain_code, 64);
  GainStep band = kGcGainSteps[0];
  for (const GainStep& candidate : kGcGainSteps) {
    if (g >= candidate.base) band = candidate;
  }
  // Pre-gain: fixed point with six fraction bits; the integer part goes to G - 1,
  // the fraction shifted left by two to G.
  const int64_t pre_gain = g * 64 / band.base;
  const int64_t pre_gain_high = band.step == 4 ? (pre_gain / 64) & 0x3ff : 1;
  const int64_t pre_gain_low = (pre_gain * 4) & 0xfc;

  const auto lines = static_cast<uint32_t>(std::clamp(line_count, kGcMinLines, kGcMaxLines));
  const uint16_t integration = regs.integration_reg;
  const uint16_t gain = regs.gain_reg;
  reg_write* out = writable_entries(table);
  put(out[0], 0xfe, 0x00);  // page 0
  put(out[1], integration, (lines >> 8) & 0x0f);
  put(out[2], static_cast<uint16_t>(integration + 1), lines & 0xff);
  put(out[3], static_cast<uint16_t>(gain + 4), band.step);
  put(out[4], static_cast<uint16_t>(gain - 1), static_cast<uint32_t>(pre_gain_high));
  put(out[5], gain, static_cast<uint32_t>(pre_gain_low));
  finish(table, 6);
  return 0;
}

}  // namespace mfx::sensors
