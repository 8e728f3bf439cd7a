// Reads a sensor record the way the camera service does: through byte offsets
// from the start of each structure. On the 32-bit target the offsets are the
// service's own numbers; on a 64-bit host, where pointers are wider, the
// compiler's offsets of the same members are used instead.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sensor_record.h"

namespace mfx::test::sensors {

inline constexpr bool kTarget32 = sizeof(void*) == 4;
inline constexpr size_t kPtr = sizeof(void*);

// Offset of `field`: `offset32` on the target, offsetof on a 64-bit host.
#define FIELD_AT(type, field, offset32) (kTarget32 ? size_t{offset32} : offsetof(type, field))
#define SIZE_OF(type, size32) (kTarget32 ? size_t{size32} : sizeof(type))

using Bytes = const uint8_t*;

template <typename T>
T load(Bytes base, size_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}
inline uint8_t u8(Bytes base, size_t offset) { return base[offset]; }
inline uint16_t u16(Bytes base, size_t offset) { return load<uint16_t>(base, offset); }
inline uint32_t u32(Bytes base, size_t offset) { return load<uint32_t>(base, offset); }
inline float f32(Bytes base, size_t offset) { return load<float>(base, offset); }
inline Bytes ptr(Bytes base, size_t offset) {
  return reinterpret_cast<Bytes>(load<uintptr_t>(base, offset));
}

// Record fields by name, rendered in the notation of the sensor data sheets
// ("fd=01 03=01", "(2,1,0,0)"), walked from the record through every pointer.
// Bytes that are not named fields are checked to be zero on the way.
using Dump = std::map<std::string, std::string>;
Dump dump_record(const void* record);

// dlopen()s lib<name>.so from the build tree (IMAGER_LIBRARY_DIR) once per process.
void* open_imager(const std::string& name);
// The record returned by <sensor>_open_lib.
const void* open_record(const std::string& sensor);

template <typename T>
T* find_symbol(const std::string& sensor, const char* symbol) {
  return reinterpret_cast<T*>(dlsym(open_imager("imager_" + sensor), symbol));
}

}  // namespace mfx::test::sensors
