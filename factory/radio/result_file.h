// The result file of a factory test: recreated at every start and flushed line by
// line, because the front end reads it while the test runs.
#pragma once

#include <stdio.h>

// Removes `path` with the shell's rm, opens it with mode "w+" (not inherited by the
// programs the test starts) and gives it mode 666 with the shell's chmod. Returns
// null, after the rm, when the file cannot be opened.
FILE* open_result_file(const char* path);

// Writes one formatted line to `file` with one call and flushes it; does nothing
// when `file` is null (not opened, or already closed).
__attribute__((format(printf, 2, 3))) void result_line(FILE* file, const char* format, ...);
