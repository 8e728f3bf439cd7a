// Figures of a running process read from /proc.
#include "proc_figures.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace mfx {

long proc_status(pid_t pid, const std::string& key) {
  // A pid of 0 reads this process's own file; when the file cannot be opened the stream starts
  // failed, the loop never runs and -1 comes back.
  std::ifstream status(pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long value = -1;
      status >> value;
      return value;
    }
    // Only the first word of each line is compared with `key` (such as "VmRSS:"), so the rest of
    // the line, up to 4096 characters, is skipped.
    status.ignore(4096, '\n');
  }
  return -1;
}

int open_descriptors(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace mfx
