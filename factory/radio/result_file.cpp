// The result file of a factory test.
#include "result_file.h"

#include <stdarg.h>
#include <stdlib.h>

FILE* open_result_file(const char* path) {
  char command[256];
  // The rm result is ignored. A missing file is fine, because "w+" creates or truncates the file
  // anyway.
  snprintf(command, sizeof command, "rm %s", path);
  system(command);
  FILE* file = fopen(path, "w+e");
  if (file == nullptr) return nullptr;
  snprintf(command, sizeof command, "chmod 666 %s", path);
  system(command);
  return file;
}

void result_line(FILE* file, const char* format, ...) {
  if (file == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(file, format, args);
  va_end(args);
  // Flushing after every line lets a reader of the file see each line as soon as it is written.
  fflush(file);
}
