// Child processes for tests: spawn with extra environment, capture output, wait
// with a deadline, signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proc_figures.h"

namespace mfx::test {

struct ExitStatus {
  bool exited = false;  // false: killed by `signal`
  int code = -1;
  int signal = 0;
};

class Child {
 public:
  // Starts argv[0] (searched in PATH) with the current environment plus `env`.
  // Standard output and standard error go to files read back by stdout_text() and
  // stderr_text(); standard input is /dev/null unless `stdin_text` is given.
  static Child spawn(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {},
                     std::optional<std::string> stdin_text = std::nullopt);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  // Sends `signo` to the child's process group (the child and what it started).
  void signal(int signo) const;
  // Waits up to `timeout`; nullopt if still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  bool running();
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string output_dir_;
};

// Runs to the end (killing it after `timeout`) and returns the status.
ExitStatus run(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh directory under TMPDIR removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Command line of a program of this build: the target's emulator (MFX_TARGET_EMULATOR,
// if set), then `path` and `args`.
std::vector<std::string> target_command(const std::string& path,
                                        const std::vector<std::string>& args);

using mfx::open_descriptors;  // /proc figures, shared with the benchmarks
using mfx::proc_status;

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);

// Polls `predicate` every 10 ms until it holds or `timeout` passes.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace mfx::test

#include <thread>

template <typename Predicate>
bool mfx::test::eventually(Predicate predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
