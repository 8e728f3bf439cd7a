// Runs the developer tools of this build (through the target's emulator when
// cross-built) and the device-root runner of the source tree.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace mfx::test {

// Command line of tools/device_root_run with `args`.
std::vector<std::string> runner_command(const std::vector<std::string>& args);

struct Outcome {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `argv` to its end (60 s at most) with standard input from /dev/null.
Outcome run_to_end(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {});

}  // namespace mfx::test
