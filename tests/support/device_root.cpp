// Throw-away device roots for the programs of the staged image.
#include "device_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace mfx::test {
namespace {

// Throws when the variable is unset or empty, so a run outside ctest fails at once instead of
// using a wrong path.
std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set (run the test through ctest)");
  }
  return value;
}

}  // namespace

std::string stage_path(const std::string& device_path) {
  // Plain concatenation: device_path must begin with '/', so "/system" under stage directory D
  // gives D/system.
  return required_env("MFX_STAGE_DIR") + device_path;
}

DeviceRoot::DeviceRoot() {
  namespace fs = std::filesystem;
  // recursive copies the whole tree; copy_symlinks keeps links in the image as links instead of
  // copying their targets.
  fs::copy(stage_path("/system"), path() + "/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const char* dir : {"/data", "/dev/graphics", "/sys/class/leds"}) {
    fs::create_directories(path() + dir);
  }
  // Both files exist, empty, before any program runs, so logcat() and property reads succeed on a
  // fresh root.
  write_file(path() + "/properties", "");
  write_file(path() + "/logcat", "");
}

void DeviceRoot::write(const std::string& device_path, const std::string& content, mode_t mode) {
  write_file(host(device_path), content, mode);
}

std::string DeviceRoot::read(const std::string& device_path) const {
  return read_file(host(device_path));
}

bool DeviceRoot::exists(const std::string& device_path) const {
  std::error_code ignored;
  // symlink_status makes a dangling link count as existing. The error_code overload turns a
  // failure into false instead of an exception.
  return std::filesystem::exists(std::filesystem::symlink_status(host(device_path), ignored));
}

void DeviceRoot::set_property(const std::string& key, const std::string& value) {
  properties_[key] = value;
  std::string text;
  // Rewrites the whole file from the map on each call. A repeated key replaces its old line, and
  // lines come out sorted by key.
  for (const auto& [name, setting] : properties_) text += name + "=" + setting + "\n";
  write_file(path() + "/properties", text);
}

std::string DeviceRoot::logcat() const { return read_file(path() + "/logcat"); }

std::vector<std::string> DeviceRoot::command(const std::string& program,
                                             const std::vector<std::string>& args) const {
  // Order of arguments: the wrapper, an optional --emulator pair, then the root directory, the
  // program's device path and its arguments.
  std::vector<std::string> argv = {required_env("MFX_DEVICE_ROOT_RUN")};
  if (const char* emulator = std::getenv("MFX_TARGET_EMULATOR"); emulator && *emulator) {
    argv.push_back("--emulator");
    argv.push_back(emulator);
  }
  argv.push_back(path());
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::map<std::string, std::string> DeviceRoot::environment() const {
  std::map<std::string, std::string> env = extra_env_;
  // These are set after extra_env_ is copied, so they always override a set_env of the same name.
  env["LOGCAT_FILE"] = path() + "/logcat";
  env["PROPERTIES_FILE"] = path() + "/properties";
  return env;
}

Child DeviceRoot::start(const std::string& program, const std::vector<std::string>& args,
                        std::optional<std::string> stdin_text) const {
  // The command and environment are rebuilt on each start, so set_env and set_property calls made
  // before it take effect.
  return Child::spawn(command(program, args), environment(), std::move(stdin_text));
}

ExitStatus DeviceRoot::run(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) const {
  return mfx::test::run(command(program, args), environment(), timeout);
}

}  // namespace mfx::test
