// The background thread of one client: connections one after the other, with a
// bounded delay between attempts.
#pragma once

#include <pthread.h>

#include "client_state.h"

namespace tally::client {

// Delay after the first failed or lost connection, doubled after each further one up
// to the bound; back to the first after a connection that made progress.
inline constexpr int kFirstRetryDelayMs = 100;
inline constexpr int kMaxRetryDelayMs = 2000;

class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { join(); }

  // Starts the thread, named "tally client", with every signal blocked so that the
  // application's signals go to its own threads. Returns 0 or the error number.
  int start(ClientState& state);
  // Waits for the thread to end (after state.request_stop()).
  void join();

 private:
  static void* main(void* state);

  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace tally::client
