// Stand-in Bluetooth module for bluetooth_test: reports adapter and discovery
// states and devices from its own threads, as /data/fake_bt_scenario selects, and
// records every call it receives in /data/fake_bt_trace.
//
// The tables are read and built as plain word arrays (the entry at byte offset k
// of the handset layout is word k/4), independently of the program's own structs.
#include <fcntl.h>
#include <hardware/hardware.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Word indices into the callback table that bt_init receives. bt_init reads word 0 as the table's
// byte size. kCbWords bounds its scan, so only words 1 through 14 are checked for being set.
enum CallbackWord { kCbAdapterState = 1, kCbDeviceFound = 4, kCbDiscoveryState = 5, kCbWords = 15 };
enum CalloutWord { kCoWakeAlarm = 1, kCoAcquireWakeLock = 2, kCoReleaseWakeLock = 3, kCoWords = 4 };
// Each index is a byte offset divided by four. For example, kIfSetOsCallouts is 112 / 4 = 28, so
// kIfWords is 29 and g_interface holds 29 words. Words not named here stay null, because
// g_interface is a zero-initialized global.
enum InterfaceWord {
  kIfInit = 4 / 4,
  kIfEnable = 8 / 4,
  kIfDisable = 12 / 4,
  kIfCleanup = 16 / 4,
  kIfStartDiscovery = 56 / 4,
  kIfDiscoveryAgain = 60 / 4,
  kIfSetOsCallouts = 112 / 4,
  kIfWords = kIfSetOsCallouts + 1,
};
const int kDeviceGetterWord = 64 / 4;

typedef void (*StateCallback)(int state);
typedef void (*AlarmCallback)(void* data);
typedef bool (*SetWakeAlarm)(uint64_t delay_millis, bool should_wake, AlarmCallback, void* data);
typedef int (*WakeLock)(const char* name);

// One property record: type, length, value pointer.
struct Property {
  int type;
  int len;
  const void* val;
};
typedef void (*DeviceFoundCallback)(int count, Property* properties);

const char kTracePath[] = "/data/fake_bt_trace";
const char kScenarioPath[] = "/data/fake_bt_scenario";
const char kResultPath[] = "/data/bt.txt";

// bt_init sets g_callbacks and bt_set_os_callouts sets g_callouts. The report functions and
// arm_alarm dereference them without checks, so init must come before enable or discovery, and the
// callouts must be set before enable or disable.
void* const* g_callbacks = nullptr;
void* const* g_callouts = nullptr;
std::string g_scenario;
pthread_t g_discovery_thread;
// Set only when pthread_create succeeded. bt_discovery_again joins the thread only in that case
// and then clears the flag.
bool g_discovery_running = false;

// vsnprintf fills at most 254 characters into 255 bytes. A longer message returns its full
// would-be length, which is clamped to 254 so that the line feed lands at index 254. The file is
// opened per line so each line is one append write. Nothing is written if formatting or opening
// fails.
__attribute__((format(printf, 1, 2))) void trace(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0) return;
  if (length > static_cast<int>(sizeof line) - 2) length = sizeof line - 2;
  line[length++] = '\n';
  int fd = open(kTracePath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, static_cast<size_t>(length));
  (void)ignored;
  close(fd);
}

// Reads the whole file in 256-byte chunks. A missing or unreadable file gives an empty string,
// which the discovery poll and the scenario match both treat as absent.
std::string read_text(const char* path) {
  std::string text;
  FILE* file = fopen(path, "re");
  if (file == nullptr) return text;
  char chunk[256];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  fclose(file);
  return text;
}

// Casts a table word to the caller's function type. There is no bounds or null check, so the word
// must have been filled by the program.
template <typename Function>
Function entry(void* const* table, int word) {
  return reinterpret_cast<Function>(table[word]);
}

void report_adapter(int state) { entry<StateCallback>(g_callbacks, kCbAdapterState)(state); }
void report_discovery(int state) { entry<StateCallback>(g_callbacks, kCbDiscoveryState)(state); }

// Runs `body` on a thread of the module and waits for it.
void on_module_thread(void (*body)()) {
  pthread_t thread;
  // The captureless lambda converts to a plain thread function, and `body` travels through its
  // argument. The join makes the caller block until the callback has run on the other thread.
  pthread_create(
      &thread, nullptr,
      [](void* arg) -> void* {
        reinterpret_cast<void (*)()>(arg)();
        return nullptr;
      },
      reinterpret_cast<void*>(body));
  pthread_join(thread, nullptr);
}

// `what` becomes the alarm's data, and alarm_adapter compares it by content. A refused alarm is
// only traced, so no adapter state is reported for that call.
void arm_alarm(uint64_t delay_millis, AlarmCallback callback, const char* what) {
  trace("alarm %llu ms", static_cast<unsigned long long>(delay_millis));
  bool armed = entry<SetWakeAlarm>(g_callouts, kCoWakeAlarm)(delay_millis, true, callback,
                                                             const_cast<char*>(what));
  if (!armed) trace("alarm refused");
}

// "adapter on" reports state 1. Any other text, here "adapter off", reports 0.
void alarm_adapter(void* data) {
  const char* what = static_cast<const char*>(data);
  trace("alarm fired: %s", what);
  report_adapter(strcmp(what, "adapter on") == 0 ? 1 : 0);
}

// Device events of each scenario: properties in module order.
struct Event {
  std::vector<Property> properties;
};

const unsigned char kPhone[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
const unsigned char kTablet[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const unsigned char kFirst[6] = {0, 0, 0, 0, 0, 0x01};
const unsigned char kSecond[6] = {0, 0, 0, 0, 0, 0x02};
const char kPhoneName[] = "phone";            // with its zero byte
const char kTabletName[3] = {'t', 'a', 'b'};  // length-bounded, no zero byte
const char kGhostName[] = "ghost";
const int32_t kRssiPhone = -60;
const int32_t kRssiTablet = 7;
const int32_t kRssiGhost = -70;
const int32_t kRssiPair = -1;
const uint32_t kDeviceClass = 0x5a020c;

// The "devices" scenario gives two events; the second has a leading type-4 entry and the
// three-byte name without a zero byte. "no_address" gives one event with no type-2 entry, and
// "two_addresses" gives one event with two. Any other text, including an empty scenario, gives the
// phone event alone. Every value points at a file-scope constant, so it outlives the returned
// vector.
std::vector<Event> scenario_events() {
  Event phone{{{1, sizeof kPhoneName, kPhoneName}, {2, 6, kPhone}, {11, 4, &kRssiPhone}}};
  if (g_scenario == "devices") {
    Event tablet{{{4, 4, &kDeviceClass},
                  {2, 6, kTablet},
                  {1, sizeof kTabletName, kTabletName},
                  {11, 4, &kRssiTablet}}};
    return {phone, tablet};
  }
  if (g_scenario == "no_address")
    return {Event{{{1, sizeof kGhostName, kGhostName}, {11, 4, &kRssiGhost}}}};
  if (g_scenario == "two_addresses") {
    return {Event{{{2, 6, kFirst}, {2, 6, kSecond}, {11, 4, &kRssiPair}}}};
  }
  return {phone};  // already_on
}

// Polls every 5 ms for up to 30000 ms, about 6000 reads. If the line never appears, the devices
// are reported anyway after the timeout.
void* discovery_thread(void*) {
  report_discovery(1);
  // Devices come once the program has written its discovery line, so that
  // the lines of both sides stay whole.
  for (int waited_ms = 0; waited_ms < 30000; waited_ms += 5) {
    if (read_text(kResultPath).find("start_discovery\n") != std::string::npos) break;
    usleep(5000);
  }
  bool any_address = false;
  // The temporary vector returned by scenario_events lives until the loop ends, so the property
  // pointers handed to the callback stay valid during each call.
  for (Event& event : scenario_events()) {
    // A type-2 entry in any event counts, so "devices" and "two_addresses" leave discovery running
    // until bt_discovery_again.
    for (const Property& property : event.properties) any_address |= property.type == 2;
    entry<DeviceFoundCallback>(g_callbacks, kCbDeviceFound)(
        static_cast<int>(event.properties.size()), event.properties.data());
  }
  // Without an address the program never asks again: the discovery ends here.
  if (!any_address) report_discovery(0);
  return nullptr;
}

// Trailing line feeds are stripped so that a scenario file holding "devices\n" still matches. The
// set list names every non-null callback word, for example "set=1,4,5".
int bt_init(void* const* callbacks) {
  g_callbacks = callbacks;
  g_scenario = read_text(kScenarioPath);
  while (!g_scenario.empty() && g_scenario.back() == '\n') g_scenario.pop_back();
  std::string set;
  for (int word = 1; word < kCbWords; ++word) {
    if (callbacks[word] != nullptr) set += (set.empty() ? "" : ",") + std::to_string(word);
  }
  // Word 0 carries the table's byte size rather than a pointer. For example, 120 bytes with 8-byte
  // pointers traces words=15.
  uintptr_t size = reinterpret_cast<uintptr_t>(callbacks[0]);
  trace("init words=%zu set=%s", static_cast<size_t>(size / sizeof(void*)), set.c_str());
  // In this scenario the adapter reports on from another thread before bt_init returns.
  if (g_scenario == "already_on") on_module_thread([] { report_adapter(1); });
  return 0;
}

int bt_set_os_callouts(void* const* callouts) {
  g_callouts = callouts;
  uintptr_t size = reinterpret_cast<uintptr_t>(callouts[0]);
  trace("os_callouts words=%zu", static_cast<size_t>(size / sizeof(void*)));
  // The lock is taken and released at once, only so that both callouts are exercised and their
  // results land in the trace.
  int acquired = entry<WakeLock>(callouts, kCoAcquireWakeLock)("fake_bt");
  int released = entry<WakeLock>(callouts, kCoReleaseWakeLock)("fake_bt");
  trace("wake_lock %d %d", acquired, released);
  return 0;
}

// State 1 is not reported here. It arrives only when the 100 ms alarm fires and alarm_adapter
// runs.
int bt_enable(bool guest_mode) {
  trace("enable %d", guest_mode ? 1 : 0);
  arm_alarm(100, alarm_adapter, "adapter on");
  return 0;
}

int bt_disable() {
  trace("disable");
  // A second alarm through the same callout.
  arm_alarm(50, alarm_adapter, "adapter off");
  return 0;
}

void bt_cleanup() { trace("cleanup"); }

int bt_start_discovery() {
  trace("start_discovery");
  // Returns 0 even when the thread cannot be created; in that case no discovery states or devices
  // are reported.
  g_discovery_running =
      pthread_create(&g_discovery_thread, nullptr, discovery_thread, nullptr) == 0;
  return 0;
}

int bt_discovery_again() {
  trace("discovery_again");
  // Joining first makes all device reports of the discovery thread finish before discovery state 0
  // is reported.
  if (g_discovery_running) {
    pthread_join(g_discovery_thread, nullptr);
    g_discovery_running = false;
  }
  on_module_thread([] { report_discovery(0); });
  return 0;
}

void* g_interface[kIfWords];

const void* bt_get_interface() {
  trace("get_interface");
  // Word 0 holds the table's byte size, for example 29 words × 8 bytes = 232 with 8-byte pointers.
  // The table is refilled on every call.
  g_interface[0] = reinterpret_cast<void*>(sizeof g_interface);
  g_interface[kIfInit] = reinterpret_cast<void*>(bt_init);
  g_interface[kIfEnable] = reinterpret_cast<void*>(bt_enable);
  g_interface[kIfDisable] = reinterpret_cast<void*>(bt_disable);
  g_interface[kIfCleanup] = reinterpret_cast<void*>(bt_cleanup);
  g_interface[kIfStartDiscovery] = reinterpret_cast<void*>(bt_start_discovery);
  g_interface[kIfDiscoveryAgain] = reinterpret_cast<void*>(bt_discovery_again);
  g_interface[kIfSetOsCallouts] = reinterpret_cast<void*>(bt_set_os_callouts);
  return g_interface;
}

// hw_device_t comes first, so the pointer handed out in open_module is also the start of the
// FakeDevice. The static_assert ties the getter's position to kDeviceGetterWord.
struct FakeDevice {
  hw_device_t common;
  const void* (*get_interface)();
};
static_assert(offsetof(FakeDevice, get_interface) == kDeviceGetterWord * sizeof(void*),
              "the interface getter sits at byte 64 of the handset's device record");

FakeDevice g_device;

// Every open fills the same global record and hands out its address. Fields other than tag and
// module keep their zero initialization. The id is only traced.
int open_module(const hw_module_t* module, const char* id, hw_device_t** device) {
  trace("open %s", id);
  g_device.common.tag = HARDWARE_DEVICE_TAG;
  g_device.common.module = const_cast<hw_module_t*>(module);
  g_device.get_interface = bt_get_interface;
  *device = &g_device.common;
  return 0;
}

hw_module_methods_t g_methods = {open_module};

}  // namespace

extern "C" {
// libhardware's loader looks the module up by the symbol name HMI. Default visibility keeps it
// exported from the shared object.
__attribute__((visibility("default"))) hw_module_t HMI = {
    .tag = HARDWARE_MODULE_TAG,
    .version = 0x0100,
    .id = "bluetooth",
    .name = "Fake Bluetooth module",
    .author = "mfx tests",
    .methods = &g_methods,
    .dso = nullptr,
    .reserved = {},
};
}  // extern "C"
