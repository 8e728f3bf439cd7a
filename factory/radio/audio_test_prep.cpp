// Creates the audio test's command file for the front end and holds the
// framebuffer device open until the process is ended from outside.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main() {
  system("touch /data/audio_test_cmd.txt");
  system("chmod 666 /data/audio_test_cmd.txt");
  // Held, never used: keeps the display device open while the audio tests run.
  int framebuffer = open("/dev/graphics/fb0", O_RDWR | O_CLOEXEC);
  (void)framebuffer;
  for (;;) sleep(1);
}
