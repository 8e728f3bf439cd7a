// Audio factory test: reads the front end's command line from
// /data/audio_test_cmd.txt and runs the matching device audio script.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shell_text.h"

namespace {

struct AudioTestEntry {
  char name[64];
  int id;
  char script[32];
};

const AudioTestEntry kAudioTests[] = {
    {"play_spaker", 0, "play_spk.sh"},        {"play_receiver", 1, "play_earpiece.sh"},
    {"play_headset", 2, "play_headphone.sh"}, {"rec_headmic", 3, "headmic2headset.sh"},
    {"rec_mainmic", 4, "mainmic2headset.sh"}, {"nl_rec_headmic", 5, "rec_headset.sh"},
    {"nl_rec_mainmic", 6, "rec_mainmic.sh"},
};
const int kNoTest = 7;

const char kCommandPath[] = "/data/audio_test_cmd.txt";
const size_t kLineSize = 512;
const size_t kCommandSize = 128;
const char kSeparators[] = " ";
const char kNoChannel[] = "(null)";

int g_test_id = kNoTest;
char g_wave[64];
char g_volume[16];
char g_channel[16];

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

// "(null)" at the start of the channel field stands for no channel.
bool is_no_channel(const char* channel) {
  return strncmp(channel, kNoChannel, strlen(kNoChannel)) == 0;
}

// Reads the first line of the command file; returns -1 after its message on failure.
int read_first_line(char* line, size_t size) {
  FILE* file = fopen(kCommandPath, "re");
  if (file == nullptr) {
    puts("error while open cmd file");
    return -1;
  }
  int result = 0;
  if (fgets(line, static_cast<int>(size), file) == nullptr) {
    puts("get cmd failed");
    result = -1;
  } else {
    size_t length = strlen(line);
    // A line that fills the buffer without its end would be cut into another command.
    if (length == size - 1 && line[length - 1] != '\n' && fgetc(file) != EOF) {
      puts("error cmd file line too long");
      result = -1;
    }
  }
  fclose(file);
  return result;
}

int parse_audio_cmd() {
  char line[kLineSize];
  if (read_first_line(line, sizeof line) != 0) return -1;

  memset(g_wave, 0, sizeof g_wave);
  memset(g_volume, 0, sizeof g_volume);
  memset(g_channel, 0, sizeof g_channel);

  char* position = nullptr;
  const char* name = strtok_r(line, kSeparators, &position);
  if (name == nullptr) {
    puts("error while parase cmd");
    return -1;
  }
  g_test_id = kNoTest;
  for (const AudioTestEntry& entry : kAudioTests) {
    if (strncmp(name, entry.name, strlen(entry.name)) == 0) {
      g_test_id = entry.id;
      break;
    }
  }
  if (g_test_id == kNoTest) {
    puts("error test id ");
    return -1;
  }

  const char* wave = strtok_r(nullptr, kSeparators, &position);
  if (wave == nullptr) {
    puts("error while parase wave source");
    return -1;
  }
  printf("test_source: %s\n", wave);
  if (strlen(wave) >= sizeof g_wave) {
    puts("audio source too long");
    return -1;
  }
  if (store_field(g_wave, sizeof g_wave, wave, "audio source", true) != 0) return -1;

  const char* volume = strtok_r(nullptr, kSeparators, &position);
  if (volume == nullptr) {
    puts("error while parase volume");
  } else if (store_field(g_volume, sizeof g_volume, volume, "volume", true) != 0) {
    return -1;
  }

  const char* channel = strtok_r(nullptr, kSeparators, &position);
  if (channel == nullptr) {
    puts("error while parase channel");
  } else if (store_field(g_channel, sizeof g_channel, channel, "channel",
                         !is_no_channel(channel)) != 0) {
    return -1;
  }
  return 0;
}

}  // namespace

int main() {
  if (parse_audio_cmd() != 0) return -1;

  const char* script = kAudioTests[g_test_id].script;
  printf("start test  id %d\n", g_test_id);
  printf("start test  source: %s\n", g_wave);
  printf("start test  volume: %s\n", g_volume);
  printf("start test  channel: %s\n", g_channel);

  char command[kCommandSize];
  int length;
  if (is_no_channel(g_channel)) {
    length = snprintf(command, sizeof command, "sh /system/xbin/%s /system/etc/wave/%s %s", script,
                      g_wave, g_volume);
  } else {
    length = snprintf(command, sizeof command, "sh /system/xbin/%s /system/etc/wave/%s %s %s",
                      script, g_wave, g_volume, g_channel);
  }
  if (length < 0 || static_cast<size_t>(length) >= sizeof command) {
    puts("error cmd line too long");
    return -1;
  }
  printf("start audio test, cmd line: %s\n", command);
  fflush(stdout);
  system(command);
  return 0;
}
