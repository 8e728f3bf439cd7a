/* Register override file of the SP250A library: state and functions exported for tuning tools. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "sensor_record.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SP_SD_BUFFER_SIZE = 2000, /* bytes of the file that are loaded and parsed */
  SP_SD_MAX_WRITES = 100,   /* entries stored; later ones are dropped */
};

SENSOR_EXPORT extern int32_t flag_sd; /* remaining sp250a_open_lib calls that load the file */
SENSOR_EXPORT extern char data_buff[SP_SD_BUFFER_SIZE];
SENSOR_EXPORT extern int32_t file_size; /* as reported by seeking to the end */
SENSOR_EXPORT extern FILE* fp;          /* open only while the file is loaded */
SENSOR_EXPORT extern char* curr_ptr;    /* parser cursor, within data_buff */
SENSOR_EXPORT extern reg_write SPSENSOR_reg_addr[SP_SD_MAX_WRITES];
SENSOR_EXPORT extern int32_t num_sd; /* entries stored in SPSENSOR_reg_addr */

/* Loads /system/vendor/lib/sp_sd and, when it can be read, points the
 * initialisation table at the parsed writes. A missing or unreadable file leaves
 * the built-in table in force. */
SENSOR_EXPORT void _spsensor_sdcard(void);

/* Parses the first file_size bytes of data_buff (at most the buffer) into
 * SPSENSOR_reg_addr and num_sd. Returns 1. */
SENSOR_EXPORT int32_t SPSENSOR_Initialize_from_T_Flash(void);

/* Digits of `base` (8, 10 or 16) from text[0] on, accumulated with 32-bit
 * wrap-around; no sign, blanks or prefix. Returns -1 for a null text or another base. */
SENSOR_EXPORT int32_t sp_strtol(const char* text, int32_t base);

#ifdef __cplusplus
}

namespace mfx::sensors {
// The SP250A initialisation table, reached through the record's init_tables.
extern reg_table sp250a_init_table;
}  // namespace mfx::sensors
#endif
