// Fuzzes the audio test's command-line parse on a first line as fgets gives it: what
// it accepts names a test of the table and holds fields that fit and that the shell
// takes as plain words.
#include <stdio.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio_cmd.h"
#include "shell_text.h"

namespace {

// The field without the line break it may carry is a plain word (or empty).
bool plain(const char* field, size_t size) {
  const void* end = memchr(field, '\0', size);
  if (end == nullptr) return false;  // not terminated within its field
  size_t length = static_cast<size_t>(static_cast<const char*>(end) - field);
  if (length > 0 && field[length - 1] == '\n') --length;
  return is_shell_word(field, length) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parse prints the program's messages.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // fgets into the program's 512-byte buffer: up to the first line break, kept.
  char line[512];
  size_t length = 0;
  while (length < sizeof line - 1 && length < size) {
    line[length] = static_cast<char>(data[length]);
    if (line[length++] == '\n') break;
  }
  line[length] = '\0';

  AudioCommand command;
  memset(&command, 0x5a, sizeof command);
  if (parse_audio_line(line, &command) != 0) return 0;
  if (command.test_id < 0 || command.test_id >= kNoAudioTest) abort();
  if (!plain(command.wave, sizeof command.wave) || command.wave[0] == '\0') abort();
  if (!plain(command.volume, sizeof command.volume)) abort();
  if (!is_no_channel(command.channel) && !plain(command.channel, sizeof command.channel)) abort();
  if (memchr(command.channel, '\0', sizeof command.channel) == nullptr) abort();
  return 0;
}
