// SP0A08 front camera: 640 x 480 RAW10 over MIPI CSI-2, chip id 0x0a08.
#include "sp0a0x_family.h"

namespace mfx::sensors {
namespace {

constexpr tuning_set kTuning[] = {
    tuning("libchromatix_sp0a08_common.so", "libchromatix_sp0a08_preview.so",
           "libchromatix_sp0a08_preview.so", "libchromatix_sp0a08_preview.so")};
constexpr tuning_list kTuningList{.sets = kTuning, .count = 1};

int32_t sp0a08_compute_exposure(float gain, int32_t line_count, exposure_result* result) {
  return sp0a0x::compute(gain, line_count, result);
}

// Logs under its own name.
int32_t sp0a08_fill_exposure_array(int32_t gain_code, int32_t line_count, int32_t fl_lines, int32_t,
                                   int32_t, reg_table* table) {
  return fill_sp0a_exposure(__func__, gain_code, line_count, fl_lines, table);
}

constexpr exposure_ops kExposureOps{.compute = sp0a08_compute_exposure,
                                    .fill = sp0a08_fill_exposure_array};

constexpr sensor_parts kParts = sp0a0x::parts(0x0a08, kTuningList, kExposureOps);

}  // namespace
}  // namespace mfx::sensors

// The service only reads the record.
extern "C" SENSOR_EXPORT void* sp0a08_open_lib(void) {
  return const_cast<sensor_record*>(&mfx::sensors::record_builder<mfx::sensors::kParts>::record);
}
