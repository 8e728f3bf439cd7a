// Opening of the input files that the front end puts under /data: a FIFO or a device
// node in a file's place must neither block the test nor be read as the file.
#pragma once

namespace mfx {

// Opens `path` for reading (close-on-exec) without waiting for a writer, and keeps it
// only if it is a regular file. Returns the descriptor, in blocking mode; -1 with
// errno set when the open fails or (EINVAL) the path names something else.
int open_regular_file(const char* path);

}  // namespace mfx
