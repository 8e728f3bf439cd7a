// The audio test's command line: the test table and the parse of the line that the
// front end writes into /data/audio_test_cmd.txt.
#pragma once

#include <stddef.h>

struct AudioTestEntry {
  char name[64];
  int id;
  char script[32];
};

// The seven tests, in table order; id kNoAudioTest stands for none found.
extern const AudioTestEntry kAudioTests[7];
const int kNoAudioTest = 7;

// What the line asks for. Fields are NUL-terminated; the line break read with the
// line stays with the last field present.
struct AudioCommand {
  int test_id;
  char wave[64];
  char volume[16];
  char channel[16];
};

// 1 when `channel` begins with "(null)", which stands for no channel.
int is_no_channel(const char* channel);

// Parses `line` (cut into fields in place) into `command`, printing the program's
// messages to standard output as it goes. Returns 0, or -1 after the message of a
// line that cannot be run; a missing volume or channel leaves that field empty.
int parse_audio_line(char* line, AudioCommand* command);
