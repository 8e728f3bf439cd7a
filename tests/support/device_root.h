// A throw-away device root for running the image's programs with the handset's
// absolute paths: a copy of the staged image plus fixture files, run through
// tools/device_root_run.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace mfx::test {

class DeviceRoot {
 public:
  // Copies the staged image (MFX_STAGE_DIR, laid out by the device_image test
  // fixture) into a fresh directory.
  DeviceRoot();

  const std::string& path() const { return dir_.path(); }
  // Host path of a device path, for example host("/data/bt.txt").
  std::string host(const std::string& device_path) const { return path() + device_path; }

  void write(const std::string& device_path, const std::string& content, mode_t mode = 0644);
  std::string read(const std::string& device_path) const;
  bool exists(const std::string& device_path) const;
  // Sets a system property read by the programs (PROPERTIES_FILE).
  void set_property(const std::string& key, const std::string& value);
  // Adds a variable to the environment of the programs started in the root (for
  // example LD_PRELOAD of a test interposer copied into the root).
  void set_env(const std::string& key, const std::string& value) { extra_env_[key] = value; }
  // Everything the programs wrote to the Android log (LOGCAT_FILE).
  std::string logcat() const;

  // Command line and environment that run `program` (a device path) in the root.
  std::vector<std::string> command(const std::string& program,
                                   const std::vector<std::string>& args = {}) const;
  std::map<std::string, std::string> environment() const;

  Child start(const std::string& program, const std::vector<std::string>& args = {},
              std::optional<std::string> stdin_text = std::nullopt) const;
  ExitStatus run(const std::string& program, const std::vector<std::string>& args = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  TempDir dir_;
  std::map<std::string, std::string> properties_;
  std::map<std::string, std::string> extra_env_;
};

// Path of a file in the staged image (MFX_STAGE_DIR), for example
// stage_path("/system/vendor/lib/libimager_sp250a.so").
std::string stage_path(const std::string& device_path);

}  // namespace mfx::test
