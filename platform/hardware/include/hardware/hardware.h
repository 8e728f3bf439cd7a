/* Hardware module stand-in: loads "/system/lib/hw/<id>.default.so" and returns the
 * module record it exports under HAL_MODULE_INFO_SYM_AS_STR.
 *
 * The records are laid out in machine words: on the 32-bit handset every field is
 * the 4-byte word of the platform layout (methods at byte 20 of the module record,
 * the first device-specific entry at byte 64 of the device record); on a 64-bit
 * host each word is pointer-sized, so the entry at 32-bit byte offset k is word k/4. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"
#define HARDWARE_MODULE_TAG 0x48574d54u /* "HWMT" */
#define HARDWARE_DEVICE_TAG 0x48574454u /* "HWDT" */

struct hw_module_t;
struct hw_device_t;

struct hw_module_methods_t {
  int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
};

struct hw_module_t {
  uintptr_t tag;                       /* word 0 */
  uintptr_t version;                   /* word 1: module and HAL API versions */
  const char* id;                      /* word 2 */
  const char* name;                    /* word 3 */
  const char* author;                  /* word 4 */
  struct hw_module_methods_t* methods; /* word 5 (byte 20 on the handset) */
  void* dso;                           /* word 6: set by hw_get_module */
  uintptr_t reserved[25];
};

struct hw_device_t {
  uintptr_t tag;                            /* word 0 */
  uintptr_t version;                        /* word 1 */
  struct hw_module_t* module;               /* word 2 */
  uintptr_t reserved[12];                   /* words 3 to 14 */
  int (*close)(struct hw_device_t* device); /* word 15; device entries follow at word 16 */
};

/* Loads the module `id` and stores its record in *module. Returns 0 on success;
 * -ENOENT when the library or its record is missing, and leaves *module untouched. */
int hw_get_module(const char* id, const struct hw_module_t** module);

#ifdef __cplusplus
}
#endif
