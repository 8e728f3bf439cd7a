// Client listener: the Unix socket at socket_path, one connection thread per client
// and one filter thread per admitted client.
#pragma once

#include <string>

#include "base/byte_budget.h"
#include "base/fd.h"
#include "base/result.h"
#include "listener/source_entry.h"
#include "runtime/broker.h"
#include "runtime/config.h"

namespace tally {

// Shared by every connection for the payloads of frames longer than
// kFrameBytesPerConnection: kFrameLeaseFactor times the length of each frame being
// read or handled. Room for one frame of the longest kind (4 MiB) or several shorter
// ones at a time; a connection whose frame does not fit stops reading (its client's
// writes wait in the kernel) until earlier frames are done.
inline constexpr std::size_t kFrameBudgetBytes = 12 * 1024 * 1024;
ByteBudget& frame_budget();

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
