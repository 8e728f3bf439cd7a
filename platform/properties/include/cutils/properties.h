/* System property stand-in: key=value lines from the file named by PROPERTIES_FILE. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

/* Copies the value of `key` (or `default_value`, or "" when that is null) into
 * `value`, which must hold PROPERTY_VALUE_MAX bytes; values are cut to
 * PROPERTY_VALUE_MAX - 1 bytes. Returns the length of the copied value. A missing
 * file or key, or an empty value, gives the default. The last assignment of a key
 * in the file wins; lines whose first non-blank character is '#' are comments. */
int property_get(const char* key, char* value, const char* default_value);

#ifdef __cplusplus
}
#endif
