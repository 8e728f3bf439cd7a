// Client listener: the Unix socket at socket_path, one connection thread per client
// and one filter thread per admitted client.
#pragma once

#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "listener/source_entry.h"
#include "runtime/broker.h"
#include "runtime/config.h"

namespace tally {

// Logs the start line, creates the connected-source set and starts the detached
// thread "socket listener". Returns the error text if the thread cannot be created.
Result<void, std::string> start_listener(const Config& config, SharedBroker broker,
                                         CurrentFilter current_filter);

// Removes whatever is at `path`, then creates, binds and listens on a close-on-exec
// Unix stream socket there (backlog 128). Returns the error text on failure.
Result<UniqueFd, std::string> open_listener_socket(const std::string& path);

// Body of the "socket listener" thread: socket, permission bits 0660, accept loop.
void run_listener(const Config& config, SharedBroker broker, CurrentFilter current_filter,
                  ConnectedSources connected_sources);

// Body of one connection thread: identification, admission, greeting, registration
// of the filter thread, then serving until the connection closes. On the way out the
// connection's broker entry is taken out (unless a newer connection replaced it), so
// its filter thread ends and the descriptor closes once both threads have let go.
void serve_connection(UniqueFd stream, SharedBroker broker, CurrentFilter current_filter,
                      ConnectedSources connected_sources);

}  // namespace tally
