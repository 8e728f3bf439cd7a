// Client listener: the Unix socket at socket_path, one connection thread per client
// and one filter thread per admitted client.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "codec/fd.h"
#include "codec/frame.h"
#include "codec/records.h"
#include "codec/result.h"
#include "runtime/broker.h"
#include "runtime/guarded.h"

namespace tally {

// Sources of the connections admitted and not yet closed, compared exactly.
using ConnectedSources = Shared<std::unordered_set<std::string>>;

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
// of the filter thread, then serving until the connection closes.
void serve_connection(UniqueFd stream, SharedBroker broker, CurrentFilter current_filter,
                      ConnectedSources connected_sources);

// Appends one type-1 frame holding the compact JSON of `ack` to `out`: the same bytes
// that write_frame(Frame::from_json(ack), ...) sends.
void append_ack_frame(std::string& out, const MessageAck& ack);

// Writes ready-made frames whole, in as few calls as the socket takes them: a call
// interrupted by a signal is repeated, a partial write goes on with the rest, and a
// call that accepts no byte fails with Io WriteZero "failed to write whole buffer".
// Never raises SIGPIPE.
Result<void, FrameError> write_frames(FdView stream, std::string_view frames);

// "Permission denied (os error 13)".
std::string os_error_text(int code);

}  // namespace tally
