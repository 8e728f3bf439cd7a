// tally_daemon: relays metric records from local clients to the collector and
// filters from the collector back to the clients.
#include <cstdio>
#include <cstdlib>

#include "listener/listener.h"
#include "runtime/daemon.h"

int main(int argc, char** argv) {
  int status = tally::run_daemon(argc, argv, tally::start_listener);
  // Detached worker threads are still running: end the process without running
  // static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
