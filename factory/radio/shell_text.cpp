// Guard for text that the factory tests pass into shell command lines.
#include "shell_text.h"

#include <string.h>

int is_shell_word(const char* text, size_t length) {
  static const char kPlain[] = "._-+,/=:@%";
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && (c == '\0' || strchr(kPlain, c) == nullptr)) return 0;
  }
  return 1;
}
