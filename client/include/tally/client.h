/* libtally_client: sends metric records to tally_daemon over its Unix socket without
 * ever blocking or crashing the caller. C interface for C and C++ callers alike.
 *
 *   tally_client* c = tally_open("/dev/socket/tally/tally.sock", "camera");
 *   tally_send(c, "{\"Name\":\"cpu.load\",\"LI1\":42}");
 *   int refused = tally_flush(c, 1000);        // or -ETIMEDOUT
 *   int32_t nc, nd, ne;
 *   if (tally_filter(c, &nc, &nd, &ne) == 0) { ... }
 *   tally_close(c);
 *
 * Each client has one background thread that connects, identifies itself with the
 * source name, sends the queued records in frames and reads the daemon's answers and
 * filters; it reconnects by itself, waiting 100 ms after a failed attempt and twice as
 * long after each further one, at most 2 s. Records not yet answered when a connection
 * ends are sent again, in order, on the next one (so the collector may see a record
 * twice when only its answer was lost); a record that the daemon refused is counted,
 * never sent again.
 *
 * Every function may be called from any thread, on one client at the same time, except
 * tally_close, which must be the last call on the client. No function raises a
 * signal (a lost connection never raises SIGPIPE), installs a signal handler, or lets
 * an exception out. The background thread runs with every signal blocked. */
#ifndef TALLY_CLIENT_H
#define TALLY_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden symbols; these are the ones it exports. */
#if defined(__GNUC__)
#define TALLY_CLIENT_API __attribute__((visibility("default")))
#else
#define TALLY_CLIENT_API
#endif

typedef struct tally_client tally_client;

/* Records the buffer holds by default, queued or sent and not yet answered, and their
 * bytes (JSON plus about 60 bytes of bookkeeping each); a record that does not fit
 * gives -ENOBUFS. */
#define TALLY_DEFAULT_BUFFER_RECORDS 1024u
#define TALLY_DEFAULT_BUFFER_BYTES (256u * 1024u)
/* Most records in one frame by default. */
#define TALLY_DEFAULT_FRAME_RECORDS 100u
/* Longest source name, in bytes. */
#define TALLY_MAX_SOURCE_BYTES 1024u

/* Starts a client of the daemon whose socket is at `socket_path`, identified by
 * `source` (any UTF-8 text of at most TALLY_MAX_SOURCE_BYTES bytes; the daemon admits
 * one connection per source). Returns at once: connecting happens in the background.
 * Returns NULL with errno EINVAL (a null or invalid argument), ENAMETOOLONG (a path of
 * 108 bytes or more), ENOMEM, or the error of a failed thread or descriptor creation. */
TALLY_CLIENT_API tally_client* tally_open(const char* socket_path, const char* source);

/* Queues one record. `payload_json` is the JSON of the record's fields, read by the
 * daemon's own rules (for example {"Name":"cpu.load","LI1":42}). DT, when absent, is
 * set here to the time of the call, so that a record held while the daemon is away
 * keeps the time it was made. The daemon's checks of the values (RI6 0, 3, 5 or 40, a
 * non-empty Name) are left to the daemon: such a record is queued and counted by
 * tally_flush as refused. Never blocks. Returns 0, or
 *   -EINVAL    the text is not a record, or `c` or `payload_json` is null;
 *   -ENOBUFS   the buffer is full: this record is not queued, the ones queued earlier
 *              stay (the newest gives way);
 *   -EMSGSIZE  the record is larger than the whole buffer;
 *   -ENOTCONN  a single-connection client (tally_options) whose connection has ended;
 *   -ENOMEM. */
TALLY_CLIENT_API int tally_send(tally_client* c, const char* payload_json);

/* Waits until the daemon has answered every record queued before the call, at most
 * `timeout_ms` milliseconds (negative: no limit; 0: only looks). Returns how many of
 * those records the daemon refused that no earlier tally_flush has reported, or
 * -ETIMEDOUT, -ENOTCONN (a single-connection client whose connection ended first) or
 * -EINVAL (null client). Must not be called from the observer. */
TALLY_CLIENT_API int tally_flush(tally_client* c, int timeout_ms);

/* The newest filter the daemon sent (the one of the greeting, or an update pushed
 * later): 0 with the three values stored where the non-null pointers point, or -EAGAIN
 * before the first, -EINVAL for a null client. Values above 2147483647, which int32_t
 * cannot hold, read as 2147483647. */
TALLY_CLIENT_API int tally_filter(tally_client* c, int32_t* nc, int32_t* nd, int32_t* ne);

/* Flushes for at most one second, then ends the connection and the thread and frees
 * the client. Records still unanswered are lost. A null client is ignored. */
TALLY_CLIENT_API void tally_close(tally_client* c);

/* ---- Extended interface: what the developer tool and tests need as well. ---- */

/* Answers a filter to the collector (the daemon passes it on): `kind` and `reason` are
 * UTF-8 text, `reason` may be null. Sent on the current or next connection; never
 * blocks. Returns 0, -EINVAL, -ENOBUFS (16 answers wait already), -ENOTCONN, -ENOMEM. */
TALLY_CLIENT_API int tally_filter_ack(tally_client* c, const char* kind, int success,
                                      const char* reason);

enum tally_event_kind {
  TALLY_EVENT_CONNECT_FAILED = 1, /* error: errno of socket() or connect(); text: which */
  TALLY_EVENT_READY,              /* the daemon admitted the source */
  TALLY_EVENT_FILTER,             /* nc, nd, ne: a filter, the initial one or an update */
  TALLY_EVENT_ACK,                /* seq_number, success; text: the error name if refused */
  TALLY_EVENT_FRAME,              /* text: a frame of a kind this library does not know */
  TALLY_EVENT_DISCONNECTED        /* error: 0 when the daemon closed the connection
                                     between two frames, else an errno value; admitted:
                                     whether READY came first; text: what failed */
};

struct tally_event {
  enum tally_event_kind kind;
  int error;
  int admitted;
  int success;
  uint64_t seq_number;
  uint64_t nc, nd, ne;
  const char* text; /* not NUL-terminated; valid during the call only */
  size_t text_length;
};

/* Called on the client's thread, in the order things happen, with no lock held. It
 * may call tally_send, tally_filter and tally_filter_ack on the client; it must not
 * call tally_flush or tally_close. */
typedef void (*tally_observer)(void* context, const struct tally_event* event);

/* Zero-initialise, set `size` to sizeof(struct tally_options) and the fields wanted;
 * zero fields keep the defaults. */
struct tally_options {
  size_t size;
  unsigned buffer_records; /* default TALLY_DEFAULT_BUFFER_RECORDS */
  unsigned buffer_bytes;   /* default TALLY_DEFAULT_BUFFER_BYTES, at most 4 MiB - 64 KiB */
  unsigned frame_records;  /* most records in one frame; default TALLY_DEFAULT_FRAME_RECORDS */
  int gather;              /* nonzero: a frame leaves only when it holds frame_records
                              records or tally_flush or tally_close waits for them */
  int single_connection;   /* nonzero: once the first connection that reached the daemon
                              ends (also when the source was not admitted), the client
                              stays disconnected and answers -ENOTCONN */
  tally_observer observer;
  void* observer_context;
};

/* tally_open with options (null: the defaults). EINVAL also for a `size` smaller
 * than the first version of the structure or values out of range. */
TALLY_CLIENT_API tally_client* tally_open_with(const char* socket_path, const char* source,
                                               const struct tally_options* options);

#ifdef __cplusplus
}
#endif

#endif /* TALLY_CLIENT_H */
