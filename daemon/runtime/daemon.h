// Start-up and shutdown of tally_daemon.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/broker.h"
#include "runtime/config.h"

namespace tally {

inline constexpr std::string_view kVersion = "1.013";
// Exit status of a failed start-up.
inline constexpr int kStartupFailureStatus = 101;

// Starts the client listener and its "socket listener" thread with a copy of the
// configuration, the broker and the current filter; a description of the error if
// the thread cannot be started.
using ListenerStarter =
    std::function<Result<void, std::string>(const Config&, SharedBroker, CurrentFilter)>;

// Runs the daemon: configuration from argv[1] (default "./config.json"), logger,
// broker, current filter, the relay, queue manager and listener threads, then waits
// for SIGINT and shuts down. Returns the exit status: 0 after shutdown, 101 when
// start-up fails (the diagnostic is on standard error). Worker threads keep running
// after the return; the caller ends the process at once.
int run_daemon(int argc, char** argv, const ListenerStarter& start_listener);

}  // namespace tally
