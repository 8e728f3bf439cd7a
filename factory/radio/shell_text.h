// Guard for text that the factory tests pass into shell command lines.
#pragma once

#include <stddef.h>

// Returns 1 when the first `length` characters of `text` are all letters, digits or
// one of "._-+,/=:@%", so that the shell takes them as one plain word; 0 otherwise.
int is_shell_word(const char* text, size_t length);
