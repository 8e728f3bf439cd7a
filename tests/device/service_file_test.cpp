// The handset kit as staged: the init service file lies where init of API 23 can
// import it, uses only what that init knows, and starts the staged daemon with a
// configuration that it accepts, whose socket lies in a directory the file creates.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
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
  std::vector<std::string> commands;   // first word of each command of an "on" section
  std::vector<std::string> made_dirs;  // directories of "mkdir" commands
};

// Service options and action commands that init of API 23 (Android 6.0) knows; a
// later one (the options "capabilities" or "shutdown", the command "installkey") makes
// that init skip the line.
const std::set<std::string> kApi23Options = {
    "class",   "console",   "critical", "disabled", "group",  "ioprio", "keycodes",
    "oneshot", "onrestart", "seclabel", "setenv",   "socket", "user",   "writepid"};
const std::set<std::string> kApi23Commands = {"bootchart_init",
                                              "chmod",
                                              "chown",
                                              "class_reset",
                                              "class_start",
                                              "class_stop",
                                              "copy",
                                              "domainname",
                                              "exec",
                                              "export",
                                              "hostname",
                                              "ifup",
                                              "insmod",
                                              "load_all_props",
                                              "load_persist_props",
                                              "loglevel",
                                              "mkdir",
                                              "mount",
                                              "mount_all",
                                              "powerctl",
                                              "restart",
                                              "restorecon",
                                              "restorecon_recursive",
                                              "rm",
                                              "rmdir",
                                              "setprop",
                                              "setrlimit",
                                              "start",
                                              "stop",
                                              "swapon_all",
                                              "symlink",
                                              "sysclktz",
                                              "trigger",
                                              "wait",
                                              "write"};

// Where the file lies in the image: init of API 23 reads only /init.rc and what it
// imports, before /system is mounted, so the file belongs in the ramdisk's root.
constexpr char kServiceFile[] = "/init.tally_daemon.rc";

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
    if (!in_service && w[0] != "on") file.commands.push_back(w[0]);
  }
  return file;
}

TEST(ServiceFile, LiesWhereApi23InitImportsItAndUsesOnlyWhatThatInitKnows) {
  const std::string path = mfx::test::stage_path(kServiceFile);
  ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
  // Read by init from API 24 on only; at API 23 a file there is never started.
  EXPECT_FALSE(std::filesystem::exists(mfx::test::stage_path("/system/etc/init")));
  const ServiceFile file = read_service_file(mfx::test::read_file(path));
  ASSERT_FALSE(file.options.empty());
  for (const std::string& option : file.options)
    EXPECT_TRUE(kApi23Options.count(option)) << "service option unknown at API 23: " << option;
  for (const std::string& command : file.commands)
    EXPECT_TRUE(kApi23Commands.count(command)) << "command unknown at API 23: " << command;
}

TEST(ServiceFile, StartsTheStagedDaemonWithAnAcceptedConfiguration) {
  const ServiceFile file =
      read_service_file(mfx::test::read_file(mfx::test::stage_path(kServiceFile)));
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
  ASSERT_TRUE(config.has_value()) << render(config.error());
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
