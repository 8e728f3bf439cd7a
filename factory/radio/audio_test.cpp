// Audio factory test: reads the front end's command line from
// /data/audio_test_cmd.txt and runs the matching device audio script.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "audio_cmd.h"
#include "regular_file.h"

namespace {

const char kCommandPath[] = "/data/audio_test_cmd.txt";
const size_t kLineSize = 512;
const size_t kCommandSize = 128;

AudioCommand g_command = {kNoAudioTest, {}, {}, {}};

// Reads the first line of the command file; returns -1 after its message on failure.
int read_first_line(char* line, size_t size) {
  // Only a regular file is read: a FIFO without a writer would block the open.
  int fd = mfx::open_regular_file(kCommandPath);
  FILE* file = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) close(fd);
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
  return parse_audio_line(line, &g_command);
}

}  // namespace

int main() {
  if (parse_audio_cmd() != 0) return -1;

  const char* script = kAudioTests[g_command.test_id].script;
  printf("start test  id %d\n", g_command.test_id);
  printf("start test  source: %s\n", g_command.wave);
  printf("start test  volume: %s\n", g_command.volume);
  printf("start test  channel: %s\n", g_command.channel);

  char command[kCommandSize];
  int length;
  if (is_no_channel(g_command.channel)) {
    length = snprintf(command, sizeof command, "sh /system/xbin/%s /system/etc/wave/%s %s", script,
                      g_command.wave, g_command.volume);
  } else {
    length = snprintf(command, sizeof command, "sh /system/xbin/%s /system/etc/wave/%s %s %s",
                      script, g_command.wave, g_command.volume, g_command.channel);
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
