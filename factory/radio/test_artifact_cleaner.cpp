// Removes the pictures, frames and recordings that earlier factory tests left in /data.
#include <stdlib.h>

int main() {
  // Each file on its own, so that a missing one does not keep the others.
  static const char* const kCommands[] = {
      "rm /data/back.bmp",  "rm /data/front.bmp",          "rm /data/back.yuv",
      "rm /data/front.yuv", "rm /data/record_mainmic.wav", "rm /data/record_headmic.wav",
  };
  for (const char* command : kCommands) system(command);
  return 0;
}
