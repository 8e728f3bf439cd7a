// Allocation and argument helpers shared by the camera preview and snapshot tests.
#pragma once

#include <cstdint>

namespace mfx::camera {

// Receives one message, line break included, for the program's own output.
using Report = void (*)(const char* message);

// Allocates `size` bytes cleared to 0 into the empty slot *slot. A slot already
// holding a block reports "error, not NULL pointer\n" and returns -1; size 0 returns
// 0 and leaves the slot null; a failed (or negative) allocation reports "alloc memory
// failed\n" and returns -1. A null `slot` reports "error, NULL pointer\n", -1.
int alloc_zeroed(uint8_t** slot, int size, Report report);

// Frees `block`; null reports "error, NULL pointer\n" and returns -1, else 0.
int free_block(uint8_t* block, Report report);

// Decimal integer from the leading characters of `text` (optional blanks and sign,
// then digits; anything else reads as 0), saturated to the int range.
int parse_decimal(const char* text);

}  // namespace mfx::camera
