/* Preloaded into qemu-arm while it logs every executed block. qemu flushes its log
 * after every line (one write per line, gigabytes of lines); this gives the log file
 * a 4 MiB buffer, turns those per-line flushes into nothing, and flushes it when the
 * guest exits (qemu leaves through the exit_group system call, not through exit()).
 * The log is the one file qemu opens for writing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

static FILE* log_file;

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

FILE* fopen64(const char* path, const char* mode) {
  static FILE* (*real)(const char*, const char*);
  if (!real) real = (FILE * (*)(const char*, const char*)) next("fopen64");
  FILE* file = real(path, mode);
  if (file && !log_file && (mode[0] == 'w' || mode[0] == 'a')) {
    log_file = file;
    /* glibc ignores the size unless it is given the buffer too */
    size_t size = 4u << 20;
    char* buffer = malloc(size);
    if (buffer) setvbuf(file, buffer, _IOFBF, size);
  }
  return file;
}

int fflush(FILE* stream) {
  static int (*real)(FILE*);
  if (!real) real = (int (*)(FILE*))next("fflush");
  if (stream && stream == log_file) return 0;
  return real(stream);
}

long syscall(long number, ...) {
  static long (*real)(long, ...);
  if (!real) real = (long (*)(long, ...))next("syscall");
  va_list args;
  va_start(args, number);
  long a = va_arg(args, long), b = va_arg(args, long), c = va_arg(args, long);
  long d = va_arg(args, long), e = va_arg(args, long), f = va_arg(args, long);
  va_end(args);
  if (number == SYS_exit_group && log_file) {
    int (*real_flush)(FILE*) = (int (*)(FILE*))next("fflush");
    real_flush(log_file);
  }
  return real(number, a, b, c, d, e, f);
}
