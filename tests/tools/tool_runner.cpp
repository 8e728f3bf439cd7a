// Runs the developer tools of this build and the device-root runner.
#include "tool_runner.h"

#include <cstdlib>
#include <stdexcept>

namespace mfx::test {

// The runner's path comes from MFX_DEVICE_ROOT_RUN; when it is unset this throws, so the test
// fails instead of running nothing.
std::vector<std::string> runner_command(const std::vector<std::string>& args) {
  const char* runner = std::getenv("MFX_DEVICE_ROOT_RUN");
  if (runner == nullptr) throw std::runtime_error("MFX_DEVICE_ROOT_RUN is not set");
  std::vector<std::string> argv = {runner};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Outcome run_to_end(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env) {
  // The output of standard output and standard error is kept for the Outcome.
  Child child = Child::spawn(argv, env);
  auto status = child.wait_for(std::chrono::seconds(60));
  // No status within 60 s means the run did not end, and this throws.
  if (!status) throw std::runtime_error("still running after 60 s: " + argv.front());
  return Outcome{*status, child.stdout_text(), child.stderr_text()};
}

}  // namespace mfx::test
