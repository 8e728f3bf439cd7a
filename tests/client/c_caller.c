/* A C caller of libtally_client: the header compiles as C, and the calls link. */
#include "c_caller.h"

#include <errno.h>

#include "tally/client.h"

int c_caller_queue_and_wait(const char* socket_path) {
  tally_client* c = tally_open(socket_path, "c-caller");
  int32_t nc = 0;
  int outcome;
  if (c == NULL) return -errno;
  outcome = tally_send(c, "{\"Name\":\"from C\",\"LI1\":1}");
  if (outcome == 0) outcome = tally_filter(c, &nc, NULL, NULL);
  if (outcome == -EAGAIN) outcome = tally_flush(c, 0);
  tally_close(c);
  return outcome;
}
