// Helpers shared by the radio and audio device-root tests.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"

namespace mfx::test {

// Lines of `text` without their line feeds (carriage returns stay); an unfinished
// last line counts as a line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline mode_t mode_of(const std::string& host_path) {
  struct stat info;
  return stat(host_path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Pids of the processes in process group `group` whose program (argv[0], or the
// first argument of an emulator) ends with `name`.
inline std::vector<pid_t> processes_named(pid_t group, const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0 || getpgid(pid) != group) continue;
    std::vector<std::string> argv;
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      argv.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    auto ends_with_name = [&](const std::string& text) {
      return text.size() >= name.size() &&
             text.compare(text.size() - name.size(), name.size(), name) == 0;
    };
    if (argv.empty()) continue;
    bool emulated = argv[0].find("qemu") != std::string::npos && argv.size() > 1;
    if (ends_with_name(emulated ? argv[1] : argv[0])) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

}  // namespace mfx::test
