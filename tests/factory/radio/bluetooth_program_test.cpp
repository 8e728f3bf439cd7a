// bluetooth_test in a device root, driven by a fake Bluetooth module.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_root.h"
#include "radio_fixtures.h"

namespace mfx::test {
namespace {

using namespace std::chrono_literals;

const char kProgram[] = "/system/bin/bluetooth_test";
const char kModulePath[] = "/system/lib/hw/bluetooth.default.so";

// Copies the file named by FAKE_BT_MODULE to the path the program loads, and names the scenario
// for the fake in /data/fake_bt_scenario.
void install_fake_module(DeviceRoot& root, const std::string& scenario) {
  std::filesystem::create_directories(root.host("/system/lib/hw"));
  std::filesystem::copy_file(FAKE_BT_MODULE, root.host(kModulePath),
                             std::filesystem::copy_options::overwrite_existing);
  root.write("/data/fake_bt_scenario", scenario + "\n");
}

// Log lines under the tag "BT", without the pid.
std::vector<std::string> bt_log(const std::string& logcat) {
  // Keeps lines that start with "I/BT(" and cuts everything through "): ", e.g. "I/BT( 123): #1"
  // becomes "#1".
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(logcat)) {
    if (line.rfind("I/BT(", 0) != 0) continue;
    lines.push_back(line.substr(line.find("): ") + 3));
  }
  return lines;
}

// Calls the fake records while bringing the adapter up; already_on drops the last three, since no
// enable is sent.
const std::vector<std::string> kTraceAdapterOff = {
    "open bluetooth",      "get_interface",           "init words=15 set=1,4,5",
    "os_callouts words=4", "wake_lock 0 0",           "enable 0",
    "alarm 100 ms",        "alarm fired: adapter on",
};
// The tail when discovery is started again after a device was found; no_address expects the same
// without "discovery_again".
const std::vector<std::string> kTraceDiscoveryToEnd = {
    "start_discovery", "discovery_again",          "disable",
    "alarm 50 ms",     "alarm fired: adapter off", "cleanup",
};

struct BtCase {
  const char* scenario;
  std::string result;
  std::vector<std::string> trace;
  std::vector<std::string> log;
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BluetoothTest, DevicesAndVerdict) {
  // Log lines for one named device with an address.
  const std::vector<std::string> phone_log = {"properties[0].val:", "#1",
                                              "properties[1].val:", "properties[2].val:", "#2"};
  const std::vector<BtCase> cases = {
      {"devices",
       "ENABLE BT:0\n"
       "start_discovery\n"
       "name:phoneaddress:00 11 22 AA BB CC  signal:-60\n"
       "address:0A 0B 0C 0D 0E 0F name:tab signal:7\n"
       "start_discovery\n"
       "DISABLE BT:0\n"
       "Bt test success!\n"
       "Bt test end\n",
       concat(kTraceAdapterOff, kTraceDiscoveryToEnd),
       concat(phone_log, {"properties[0].val:", "properties[1].val:", "properties[2].val:", "#1",
                          "properties[3].val:", "#2"})},
      {"no_address",
       "ENABLE BT:0\n"
       "start_discovery\n"
       "name:ghost signal:-70\n"
       "DISABLE BT:0\n"
       "Bt test not found devices\n"
       "Bt test end\n",
       concat(kTraceAdapterOff,
              {"start_discovery", "disable", "alarm 50 ms", "alarm fired: adapter off", "cleanup"}),
       {"properties[0].val:", "#1", "properties[1].val:", "#2"}},
      {"two_addresses",
       "ENABLE BT:0\n"
       "start_discovery\n"
       "address:00 00 00 00 00 01 address:00 00 00 00 00 02  signal:-1\n"
       "start_discovery\n"
       "DISABLE BT:0\n"
       "Bt test success!\n"
       "Bt test end\n",
       concat(kTraceAdapterOff, kTraceDiscoveryToEnd),
       {"properties[0].val:", "properties[1].val:", "properties[2].val:", "#2"}},
      {"already_on",
       "Bluetooth is already enabled\n"
       "start_discovery\n"
       "name:phoneaddress:00 11 22 AA BB CC  signal:-60\n"
       "start_discovery\n"
       "DISABLE BT:0\n"
       "Bt test success!\n"
       "Bt test end\n",
       concat({"open bluetooth", "get_interface", "init words=15 set=1,4,5", "os_callouts words=4",
               "wake_lock 0 0"},
              kTraceDiscoveryToEnd),
       phone_log},
  };

  std::vector<std::unique_ptr<DeviceRoot>> roots;
  std::vector<Child> children;
  // All programs start before any is waited on, so the cases run side by side; each root sits
  // behind a unique_ptr so its address stays fixed while the vector grows.
  for (const BtCase& c : cases) {
    auto root = std::make_unique<DeviceRoot>();
    install_fake_module(*root, c.scenario);
    // The stale 0600 content must be gone and the mode 0666 afterwards, so the program truncates
    // the file and sets its mode.
    root->write("/data/bt.txt", "stale line\n", 0600);
    children.push_back(root->start(kProgram));
    roots.push_back(std::move(root));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const BtCase& c = cases[i];
    SCOPED_TRACE(c.scenario);
    DeviceRoot& root = *roots[i];
    std::optional<ExitStatus> status = children[i].wait_for(90s);
    // On a timeout the result file and the fake's trace are printed to show how far the run got.
    ASSERT_TRUE(status.has_value())
        << root.read("/data/bt.txt") << root.read("/data/fake_bt_trace");
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0) << children[i].stderr_text();
    EXPECT_EQ(root.read("/data/bt.txt"), c.result);
    EXPECT_EQ(mode_of(root.host("/data/bt.txt")), 0666);
    EXPECT_EQ(lines_of(root.read("/data/fake_bt_trace")), c.trace);
    EXPECT_EQ(bt_log(root.logcat()), c.log);
  }
}

// Without a module the program keeps waiting: once the load attempt is logged it must still be
// running with an empty result file, and is then killed.
TEST(BluetoothTest, WaitsWithoutModule) {
  DeviceRoot root;
  Child child = root.start(kProgram);
  ASSERT_TRUE(eventually(
      [&] {
        return root.logcat().find("load: module=/system/lib/hw/bluetooth.default.so") !=
               std::string::npos;
      },
      60s))
      << root.logcat() << child.stderr_text();
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(root.exists("/data/bt.txt"));
  EXPECT_EQ(root.read("/data/bt.txt"), "");  // no interface: no enable line
  child.signal(SIGKILL);
  ASSERT_TRUE(child.wait_for(30s).has_value());

  // A directory in the result file's place ends the test at once.
  DeviceRoot blocked;
  install_fake_module(blocked, "devices");
  // Writing a file inside /data/bt.txt makes that path a directory.
  blocked.write("/data/bt.txt/keep", "");
  Child refused = blocked.start(kProgram);
  std::optional<ExitStatus> status = refused.wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 255);
  EXPECT_EQ(refused.stdout_text(), "open file error\n");
  // No trace means the fake module was never opened before the program gave up.
  EXPECT_FALSE(blocked.exists("/data/fake_bt_trace"));
}

}  // namespace
}  // namespace mfx::test
