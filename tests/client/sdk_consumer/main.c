/* Queues a record for a daemon that is not there: exit status 0 when the library
 * answers as it should. */
#include <errno.h>
#include <stdio.h>

#include <tally/client.h>

int main(int argc, char** argv) {
  tally_client* c;
  int sent, flushed;
  if (argc != 2) return 2;
  c = tally_open(argv[1], "sdk-consumer");
  if (c == NULL) return 1;
  sent = tally_send(c, "{\"Name\":\"sdk\"}");
  flushed = tally_flush(c, 0);
  tally_close(c);
  printf("send %d, flush %d\n", sent, flushed);
  return sent == 0 && flushed == -ETIMEDOUT ? 0 : 1;
}
