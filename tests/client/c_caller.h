/* A C caller of libtally_client, for the tests. */
#ifndef TESTS_CLIENT_C_CALLER_H
#define TESTS_CLIENT_C_CALLER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a client of `socket_path` (where no daemon listens), queues one record,
 * reads the filter and flushes without waiting: -ETIMEDOUT when every call answered
 * as it should, another value otherwise. */
int c_caller_queue_and_wait(const char* socket_path);

#ifdef __cplusplus
}
#endif

#endif
