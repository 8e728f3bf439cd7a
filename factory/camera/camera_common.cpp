// Allocation and argument helpers shared by the camera preview and snapshot tests.
#include "camera_common.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace mfx::camera {

int alloc_zeroed(uint8_t** slot, int size, Report report) {
  if (slot == nullptr) {
    report("error, NULL pointer\n");
    return -1;
  }
  if (*slot != nullptr) {
    report("error, not NULL pointer\n");
    return -1;
  }
  // A zero size succeeds and leaves the slot null.
  if (size == 0) return 0;
  // A negative size never reaches malloc and is reported as a failed allocation.
  void* block = size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
  if (block == nullptr) {
    report("alloc memory failed\n");
    return -1;
  }
  std::memset(block, 0, static_cast<size_t>(size));
  *slot = static_cast<uint8_t*>(block);
  return 0;
}

int free_block(uint8_t* block, Report report) {
  if (block == nullptr) {
    report("error, NULL pointer\n");
    return -1;
  }
  std::free(block);
  return 0;
}

int parse_decimal(const char* text) {
  if (text == nullptr) return 0;
  // Text without digits yields 0. A value beyond long's range comes back as LONG_MAX or LONG_MIN,
  // and the checks below clamp it: "3000000000" gives INT_MAX where long is 64 bits.
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace mfx::camera
