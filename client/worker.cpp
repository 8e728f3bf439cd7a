// The background thread of one client.
#include "worker.h"

#include <signal.h>

#include <algorithm>
#include <cstddef>

#include "connection.h"

namespace tally::client {
namespace {

// The thread's stack: the codec's reader keeps its nesting state on the heap, and the
// largest frame is the 16 KiB receive chunk. Sanitizers enlarge frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackBytes = 1024 * 1024;
#else
constexpr std::size_t kStackBytes = 256 * 1024;
#endif

void run(ClientState& state) {
  int delay_ms = kFirstRetryDelayMs;
  for (;;) {
    ConnectionOutcome outcome;
    try {
      outcome = run_connection(state);
    } catch (...) {
      // Memory ran out inside a connection, or an observer threw: that connection
      // ends, its records wait for the next one.
      state.connection_ended();
    }
    if (outcome.stopped) return;
    if (outcome.reached && state.settings().single_connection) {
      state.end_for_good();
      return;
    }
    if (outcome.progressed) delay_ms = kFirstRetryDelayMs;
    if (!state.sleep_unless_stopped(delay_ms)) return;
    delay_ms = std::min(delay_ms * 2, kMaxRetryDelayMs);
  }
}

}  // namespace

void* Worker::main(void* state) {
  run(*static_cast<ClientState*>(state));
  return nullptr;
}

int Worker::start(ClientState& state) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int rc = pthread_create(&thread_, &attributes, &Worker::main, &state);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return rc;
  pthread_setname_np(thread_, "tally client");
  running_ = true;
  return 0;
}

void Worker::join() {
  if (!running_) return;
  pthread_join(thread_, nullptr);
  running_ = false;
}

}  // namespace tally::client
