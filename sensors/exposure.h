// The three exposure variants (SP250A, GC03xA, SP0A0x): gain split and register writes.
#pragma once

#include <cstdint>

#include "sensor_record.h"

namespace mfx::sensors {

// Constants of the gain split done by `compute`.
struct GainSplit {
  float lowest_gain;       // requests below are raised to it
  float highest_gain;      // requests above are lowered to it
  float code_units;        // gain code per 1.0 of gain
  uint32_t code_cap;       // largest code counted when working out the achieved gain
  bool sets_sensor_gains;  // writes sensor_gain and sensor_digital_gain
};

inline constexpr GainSplit kSp250aGainSplit{1.0f, 8.0f, 16.0f, 128, true};
inline constexpr GainSplit kGcGainSplit{1.0f, 4.0f, 64.0f, 512, false};
inline constexpr GainSplit kSp0aGainSplit{3.5f, 10.0f, 16.0f, 160, true};

// Splits `gain` into a sensor gain code and the digital rest. Returns -1 and writes
// nothing when `result` is null.
int32_t compute_exposure(const GainSplit& split, float gain, int32_t line_count,
                         exposure_result* result);

// The fill functions write the first five (SP) or six (GC) entries of
// table->writes and the table header. Return -1 and touch nothing when `table`
// or its array is null.

// SP250A: page 1, gain code clamped to 16..128, line count not clamped.
int32_t fill_sp250a_exposure(int32_t gain_code, int32_t line_count, reg_table* table);

// SP0A08/SP0A09: logs the call under `function_name`, then page 0, gain code
// clamped to 56..160, line count not clamped.
int32_t fill_sp0a_exposure(const char* function_name, int32_t gain_code, int32_t line_count,
                           int32_t fl_lines, reg_table* table);

// GC034A/GC033A: banded analogue gain and pre-gain, line count clamped to 6..4095,
// registers taken from `regs`. Line count 1 with a gain code of at most 64 returns
// 0 at once, also for a null table.
int32_t fill_gc_exposure(const exposure_reg_map& regs, int32_t gain_code, int32_t line_count,
                         reg_table* table);

}  // namespace mfx::sensors
