/* Android log stand-in: entries go to the file named by LOGCAT_FILE (standard
 * error when unset), one line per message line, in logcat's brief format
 * "<P>/<tag>(<pid>): <message>". */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT = 1,
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
  ANDROID_LOG_SILENT = 8,
} android_LogPriority;

/* Writes one entry with a single write call. Returns the number of bytes
 * written, or a negative errno value when the log cannot be written. A null tag
 * is written as an empty tag, a null text as an empty message. */
int __android_log_write(int prio, const char* tag, const char* text);

/* printf-style variant of __android_log_write. */
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
