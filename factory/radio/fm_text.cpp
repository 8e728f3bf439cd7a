// Command lines of the FM control tool and the key-value lines it prints.
#include "fm_text.h"

#include <stdio.h>
#include <string.h>

#include "shell_text.h"

int build_fm_command(enum FmCommand command, const char* frequency, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return -1;
  out[0] = '\0';
  // The subcommand text is capped at 127 characters, so " tune " leaves room for a frequency of
  // 121 characters at most. Anything longer fails the check below.
  char subcommand[FM_SUBCOMMAND_MAX + 1];
  int length = 0;
  switch (command) {
    case FM_CMD_ENABLE:
      length = snprintf(subcommand, sizeof subcommand, " enable");
      break;
    case FM_CMD_TUNE:
      // The frequency comes from a system property and ends up in a shell command.
      if (frequency == nullptr || !is_shell_word(frequency, strlen(frequency))) return -1;
      length = snprintf(subcommand, sizeof subcommand, " tune %s", frequency);
      break;
    case FM_CMD_SEEK_NEXT:
      length = snprintf(subcommand, sizeof subcommand, " seeknext");
      break;
    default:
      return -1;
  }
  if (length < 0 || static_cast<size_t>(length) >= sizeof subcommand) return -1;
  // The subcommand already starts with a blank, so the line holds two, as in
  // "/system/bin/fmfactorytest  enable".
  int total = snprintf(out, out_size, "%s %s", FM_TOOL_PATH, subcommand);
  if (total < 0 || static_cast<size_t>(total) >= out_size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

char* trim_blanks(char* text) {
  while (is_blank(*text)) ++text;
  size_t length = strlen(text);
  while (length > 0 && is_blank(text[length - 1])) text[--length] = '\0';
  return text;
}

int split_key_value(char* line, char** key, char** value) {
  char* colon = strchr(line, ':');
  if (colon == nullptr) return 0;
  *colon = '\0';
  *key = trim_blanks(line);
  *value = trim_blanks(colon + 1);
  return **key != '\0' && **value != '\0';
}
