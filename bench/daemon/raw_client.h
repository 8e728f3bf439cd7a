// bench_e2e's hand-written client: the frame protocol written out with plain socket
// calls, no codec, for the end-to-end benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tally::bench {

bool write_all(int fd, std::string_view bytes);
bool read_exact(int fd, char* out, std::size_t size);
// One type-1 frame holding `json`.
std::string frame_of(std::string_view json);
// Reads one frame's payload; false at the end of the stream or on a bad frame.
bool read_frame(int fd, std::string& payload);
// Sends the identification and reads the ready notice and the initial filter.
bool identify(int fd, const std::string& source);

// A realistic record: several field kinds, an escape and non-ASCII text; the
// payload alone, and inside its ClientMessage envelope.
std::string payload_json(std::uint64_t seq, int client);
std::string message_json(std::uint64_t seq, int client);

}  // namespace tally::bench
