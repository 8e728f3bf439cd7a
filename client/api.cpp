// The C entry points of libtally_client: argument checks, ownership of the client,
// and no exception past this file.
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "base/utf8.h"
#include "client_state.h"
#include "codec/frame.h"
#include "tally/client.h"
#include "worker.h"

using tally::client::ClientState;
using tally::client::Settings;

// These are the C entry points of the client. Opening checks the arguments, turns them into
// Settings, creates the shared ClientState and starts the worker thread on it, then hands the
// caller a raw pointer it owns. The other calls forward to the state and turn any exception into a
// negative errno, while opening reports failure through errno and a null result. tally_close must
// be the last call on a client: it flushes for up to a second, asks the thread to stop, joins it
// and frees the client.
struct tally_client {
  std::unique_ptr<ClientState> state;
  tally::client::Worker worker;
};

namespace {

// A record must leave room in a frame of kMaxFrameLength for its envelope and the
// other answers of the connection.
constexpr unsigned kMaxBufferBytes = tally::kMaxFrameLength - 64 * 1024;
// Caps both buffer_records and frame_records at 1048576.
constexpr unsigned kMaxBufferRecords = 1u << 20;

// A null pointer counts as not text, so an optional string must be tested for null before this
// check, as tally_filter_ack does.
bool is_text(const char* text) { return text != nullptr && tally::is_utf8(text); }

// Settings from the arguments; errno value on failure.
int settings_of(const char* socket_path, const char* source, const tally_options* options,
                Settings& settings) {
  if (socket_path == nullptr || *socket_path == '\0' || !is_text(source)) return EINVAL;
  // sun_path must also hold the terminating NUL, so a path whose length equals the size of
  // sun_path is refused.
  if (std::strlen(socket_path) >= sizeof(sockaddr_un{}.sun_path)) return ENAMETOOLONG;
  if (std::strlen(source) > TALLY_MAX_SOURCE_BYTES) return EINVAL;
  settings.socket_path = socket_path;
  settings.source = source;
  if (options == nullptr) return 0;
  // A struct smaller than this library's tally_options is refused, so no field is read past its
  // end.
  if (options->size < sizeof(tally_options)) return EINVAL;
  if (options->buffer_records > kMaxBufferRecords || options->buffer_bytes > kMaxBufferBytes ||
      options->frame_records > kMaxBufferRecords) {
    return EINVAL;
  }
  // Zero in a count field keeps the default already set in Settings.
  if (options->buffer_records != 0) settings.buffer_records = options->buffer_records;
  if (options->buffer_bytes != 0) settings.buffer_bytes = options->buffer_bytes;
  if (options->frame_records != 0) settings.frame_records = options->frame_records;
  settings.gather = options->gather != 0;
  settings.single_connection = options->single_connection != 0;
  settings.observer = options->observer;
  settings.observer_context = options->observer_context;
  return 0;
}

tally_client* open_client(const char* socket_path, const char* source,
                          const tally_options* options) {
  Settings settings;
  if (int error = settings_of(socket_path, source, options, settings); error != 0) {
    errno = error;
    return nullptr;
  }
  auto state = ClientState::create(std::move(settings));
  if (!state) {
    errno = state.error();
    return nullptr;
  }
  // The unique_ptr frees the state and the client if the worker cannot start. The worker is handed
  // the state held in the same object, so the state lives as long as the thread.
  auto client = std::unique_ptr<tally_client>(new tally_client{std::move(*state), {}});
  if (int error = client->worker.start(*client->state); error != 0) {
    errno = error;
    return nullptr;
  }
  // From here on the C caller owns the client and releases it with tally_close.
  return client.release();
}

}  // namespace

extern "C" {

tally_client* tally_open_with(const char* socket_path, const char* source,
                              const tally_options* options) {
  try {
    return open_client(socket_path, source, options);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EINVAL;
  }
  return nullptr;
}

tally_client* tally_open(const char* socket_path, const char* source) {
  return tally_open_with(socket_path, source, nullptr);
}

int tally_send(tally_client* c, const char* payload_json) {
  if (c == nullptr || payload_json == nullptr) return -EINVAL;
  try {
    return c->state->send(payload_json);
  } catch (...) {
    return -ENOMEM;
  }
}

int tally_flush(tally_client* c, int timeout_ms) {
  if (c == nullptr) return -EINVAL;
  try {
    return c->state->flush(timeout_ms);
  } catch (...) {
    return -ENOMEM;
  }
}

// Returns -EAGAIN until a filter has arrived. Counters above INT32_MAX are clamped, so 3000000000
// becomes 2147483647, and null output pointers are skipped.
int tally_filter(tally_client* c, int32_t* nc, int32_t* nd, int32_t* ne) {
  if (c == nullptr) return -EINVAL;
  tally::FilterFrame filter;
  try {
    if (int rc = c->state->filter(filter); rc != 0) return rc;
  } catch (...) {
    return -ENOMEM;
  }
  auto clamp = [](std::uint64_t value) {
    return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
  };
  if (nc != nullptr) *nc = clamp(filter.NC);
  if (nd != nullptr) *nd = clamp(filter.ND);
  if (ne != nullptr) *ne = clamp(filter.NE);
  return 0;
}

int tally_filter_ack(tally_client* c, const char* kind, int success, const char* reason) {
  if (c == nullptr || !is_text(kind) || (reason != nullptr && !is_text(reason))) return -EINVAL;
  try {
    // The reason stays empty when the caller passes null.
    tally::FilterAck ack{kind, success != 0, std::nullopt};
    if (reason != nullptr) ack.reason = reason;
    return c->state->filter_ack(ack);
  } catch (...) {
    return -ENOMEM;
  }
}

void tally_close(tally_client* c) {
  if (c == nullptr) return;
  try {
    (void)c->state->flush(1000);
    c->state->request_stop();
  } catch (...) {
    // A lock that cannot be taken: the client is beyond use; leave it rather than
    // free what its thread may still touch.
    return;
  }
  // The thread reads the state, so it is joined before the client is deleted.
  c->worker.join();
  delete c;
}

}  // extern "C"
