// Figures of a running process read from /proc, for the tests and the benchmarks.
#pragma once

#include <sys/types.h>

#include <string>

namespace mfx {

// A figure of /proc/<pid>/status ("Threads:", "VmRSS:", "VmHWM:"; sizes in kB), 0 for
// this process; -1 when the key is absent or the file cannot be read.
long proc_status(pid_t pid, const std::string& key);

// Descriptors open in `pid` (the entries of /proc/<pid>/fd); 0 when it cannot be read.
int open_descriptors(pid_t pid);

}  // namespace mfx
