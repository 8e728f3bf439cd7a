// The audio test's command line: fields separated by blanks, the test looked up by
// name prefix, fields that reach the shell kept to plain words.
#include "audio_cmd.h"

#include <stdio.h>
#include <string.h>

#include "shell_text.h"

const AudioTestEntry kAudioTests[7] = {
    {"play_spaker", 0, "play_spk.sh"},        {"play_receiver", 1, "play_earpiece.sh"},
    {"play_headset", 2, "play_headphone.sh"}, {"rec_headmic", 3, "headmic2headset.sh"},
    {"rec_mainmic", 4, "mainmic2headset.sh"}, {"nl_rec_headmic", 5, "rec_headset.sh"},
    {"nl_rec_mainmic", 6, "rec_mainmic.sh"},
};

namespace {

const char kSeparators[] = " ";
const char kNoChannel[] = "(null)";

// A field goes into the shell command as text; the line break that the last field
// carries is what ends that command.
bool is_plain_field(const char* field) {
  size_t length = strlen(field);
  if (length > 0 && field[length - 1] == '\n') --length;
  return is_shell_word(field, length);
}

// Copies `field` into a fixed field of `size` bytes; refuses it (message, -1) when
// it would not fit whole, or when it goes into the command and is not plain text.
int store_field(char* out, size_t size, const char* field, const char* what, bool to_shell) {
  if (strlen(field) >= size) {
    printf("error %s too long\n", what);
    return -1;
  }
  if (to_shell && !is_plain_field(field)) {
    printf("error %s holds characters the shell would act on\n", what);
    return -1;
  }
  snprintf(out, size, "%s", field);
  return 0;
}

}  // namespace

int is_no_channel(const char* channel) {
  return strncmp(channel, kNoChannel, strlen(kNoChannel)) == 0;
}

int parse_audio_line(char* line, AudioCommand* command) {
  memset(command->wave, 0, sizeof command->wave);
  memset(command->volume, 0, sizeof command->volume);
  memset(command->channel, 0, sizeof command->channel);

  char* position = nullptr;
  const char* name = strtok_r(line, kSeparators, &position);
  if (name == nullptr) {
    puts("error while parase cmd");
    return -1;
  }
  command->test_id = kNoAudioTest;
  for (const AudioTestEntry& entry : kAudioTests) {
    if (strncmp(name, entry.name, strlen(entry.name)) == 0) {
      command->test_id = entry.id;
      break;
    }
  }
  if (command->test_id == kNoAudioTest) {
    puts("error test id ");
    return -1;
  }

  const char* wave = strtok_r(nullptr, kSeparators, &position);
  if (wave == nullptr) {
    puts("error while parase wave source");
    return -1;
  }
  printf("test_source: %s\n", wave);
  if (strlen(wave) >= sizeof command->wave) {
    puts("audio source too long");
    return -1;
  }
  if (store_field(command->wave, sizeof command->wave, wave, "audio source", true) != 0) return -1;

  const char* volume = strtok_r(nullptr, kSeparators, &position);
  if (volume == nullptr) {
    puts("error while parase volume");
  } else if (store_field(command->volume, sizeof command->volume, volume, "volume", true) != 0) {
    return -1;
  }

  const char* channel = strtok_r(nullptr, kSeparators, &position);
  if (channel == nullptr) {
    puts("error while parase channel");
  } else if (store_field(command->channel, sizeof command->channel, channel, "channel",
                         !is_no_channel(channel)) != 0) {
    return -1;
  }
  return 0;
}
