// Command lines of the FM control tool and the key-value lines it prints.
#pragma once

#include <stddef.h>

#define FM_TOOL_PATH "/system/bin/fmfactorytest"

enum {
  FM_COMMAND_SIZE = 512,   // whole command line, with its terminating zero
  FM_SUBCOMMAND_MAX = 127  // characters of the subcommand text
};

enum FmCommand { FM_CMD_ENABLE, FM_CMD_TUNE, FM_CMD_SEEK_NEXT };

// Writes the tool, a blank and the subcommand (" enable", " tune <frequency>",
// " seeknext") into `out`. Returns 0; returns -1 and leaves `out` empty when the
// frequency is not a plain shell word or the text would not fit.
int build_fm_command(enum FmCommand command, const char* frequency, char* out, size_t out_size);

// Strips blanks, tabs and line feeds at both ends in place (carriage returns stay);
// returns the first character kept.
char* trim_blanks(char* text);

// Splits `line` at its first colon into a trimmed key and value that point into
// `line`. Returns 1 when both are non-empty; 0 when the line is to be skipped.
int split_key_value(char* line, char** key, char** value);
