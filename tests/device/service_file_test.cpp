// The handset kit as staged: the init service file starts the staged daemon with a
// configuration that it accepts, whose socket lies in a directory the file creates.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "device_root.h"
#include "runtime/config.h"

namespace {

using namespace std::chrono_literals;
using mfx::test::DeviceRoot;

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

struct ServiceFile {
  std::vector<std::string> service;    // "service", name, program, arguments...
  std::vector<std::string> options;    // first word of each option line
  std::vector<std::string> made_dirs;  // directories of "mkdir" commands
};

ServiceFile read_service_file(const std::string& text) {
  ServiceFile file;
  bool in_service = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto w = words(line);
    if (w.empty() || w[0].front() == '#') continue;
    if (w[0] == "service" || w[0] == "on") in_service = w[0] == "service";
    if (w[0] == "service") file.service = w;
    if (w[0] == "mkdir" && w.size() > 1) file.made_dirs.push_back(w[1]);
    if (in_service && w[0] != "service") file.options.push_back(w[0]);
  }
  return file;
}

TEST(ServiceFile, StartsTheStagedDaemonWithAnAcceptedConfiguration) {
  const ServiceFile file = read_service_file(
      mfx::test::read_file(mfx::test::stage_path("/system/etc/init/tally_daemon.rc")));
  ASSERT_EQ(file.service.size(), 4u) << "service NAME PROGRAM CONFIG";
  EXPECT_EQ(file.service[1], "tally_daemon");
  const std::string program = file.service[2];
  const std::string config_path = file.service[3];
  EXPECT_EQ(program, "/system/bin/tally_daemon");
  EXPECT_EQ(access(mfx::test::stage_path(program).c_str(), X_OK), 0) << program;
  for (const char* option : {"user", "group", "class"})
    EXPECT_NE(std::find(file.options.begin(), file.options.end(), option), file.options.end())
        << option;
  // Restarted by init whenever it exits.
  EXPECT_EQ(std::find(file.options.begin(), file.options.end(), "oneshot"), file.options.end());

  ASSERT_EQ(config_path.front(), '/');
  auto config = tally::load_config(mfx::test::stage_path(config_path));
  ASSERT_TRUE(config.has_value()) << config.error().text();
  const std::string socket_dir = std::filesystem::path(config->socket_path).parent_path();
  EXPECT_EQ(config->socket_path.front(), '/');
  EXPECT_NE(std::find(file.made_dirs.begin(), file.made_dirs.end(), socket_dir),
            file.made_dirs.end())
      << socket_dir << " is not made by the service file";

  // Started as init would, after the runtime directory exists; SIGINT ends it in order.
  DeviceRoot root;
  std::filesystem::create_directories(root.host(socket_dir));
  auto daemon = root.start(program, {config_path});
  const std::string loaded = "Loaded configuration file from " + config_path + ", verbose mode: ";
  EXPECT_TRUE(mfx::test::eventually(
      [&] {
        struct stat info {};
        return stat(root.host(config->socket_path).c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
      },
      60s))
      << root.logcat();
  EXPECT_NE(root.logcat().find(loaded), std::string::npos) << root.logcat();
  daemon.signal(SIGINT);
  auto status = daemon.wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0) << daemon.stderr_text();
  EXPECT_NE(root.logcat().find("Shutdown complete."), std::string::npos) << root.logcat();
}

}  // namespace
