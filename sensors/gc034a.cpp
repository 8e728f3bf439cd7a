// GC034A front camera: 640 x 480 RAW10 over MIPI CSI-2, chip id 0x034a.
#include "gc03xa_family.h"

namespace mfx::sensors {
namespace {

// Snapshot and video reuse the preview tuning library name, so each use case names the same file.
constexpr tuning_set kTuning[] = {
    tuning("libchromatix_gc034a_common.so", "libchromatix_gc034a_preview.so",
           "libchromatix_gc034a_preview.so", "libchromatix_gc034a_preview.so")};
constexpr tuning_list kTuningList{.sets = kTuning, .count = 1};

// Gain code is 64 per 1.0 with requests clamped to 1.0..4.0; for example, gain 2.0 gives code 128,
// achieved gain 2.0 and digital gain 1.0, and the sensor gain fields stay unwritten.
int32_t gc034a_compute_exposure(float gain, int32_t line_count, exposure_result* result) {
  return gc03xa::compute(gain, line_count, result);
}

// Frame length and the two trailing values are ignored; the six writes match the exposure table
// capacity of 6 set in the parts.
int32_t gc034a_fill_exposure_array(int32_t gain_code, int32_t line_count, int32_t /*fl_lines*/,
                                   int32_t, int32_t, reg_table* table) {
  return gc03xa::fill(gain_code, line_count, table);
}

constexpr exposure_ops kExposureOps{.compute = gc034a_compute_exposure,
                                    .fill = gc034a_fill_exposure_array};

constexpr sensor_parts kParts = gc03xa::parts(0x034a, kTuningList, kExposureOps);

}  // namespace
}  // namespace mfx::sensors

// The service only reads the record.
extern "C" SENSOR_EXPORT void* gc034a_open_lib(void) {
  // Every call returns the same record, built at compile time from kParts.
  return const_cast<sensor_record*>(&mfx::sensors::record_builder<mfx::sensors::kParts>::record);
}
