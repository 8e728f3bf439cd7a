// Bluetooth factory test: switches the adapter on through the platform module,
// runs one discovery, lists the devices heard in /data/bt.txt and gives a verdict.
#include <android/log.h>
#include <hardware/hardware.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "bt_interface.h"
#include "bt_report.h"
#include "result_file.h"

namespace {

const char kResultPath[] = "/data/bt.txt";
const useconds_t kAdapterPollUs = 1000000;
const useconds_t kDiscoveryPollUs = 500000;

// Shared by main and on_device_found, so it must be open before the module is loaded.
FILE* g_result_file = nullptr;

// Set by the module's callback threads, polled by the main thread.
std::atomic<unsigned char> g_bt_on{0};
// Adds up what write_device_properties returns for each found device; main's verdict rests on it
// being above zero.
std::atomic<int> g_found_count{0};
// -1 means no discovery state reported yet; the discovery loop stops only at 0.
std::atomic<int> g_discovering{-1};

// Result of the latest interface call, printed into the result lines.
int g_bt_status = 0;
BtDevice* g_bt_device = nullptr;
const BtInterface* g_bt_iface = nullptr;

// The one timer behind the wake-alarm callout, and what its expiry runs.
pthread_mutex_t g_alarm_lock = PTHREAD_MUTEX_INITIALIZER;
timer_t g_alarm_timer;                       // guarded by g_alarm_lock
bool g_alarm_timer_created = false;          // guarded by g_alarm_lock
BtAlarmCallback g_alarm_callback = nullptr;  // guarded by g_alarm_lock
void* g_alarm_data = nullptr;                // guarded by g_alarm_lock

void on_adapter_state_changed(int state) { g_bt_on = state == BT_STATE_ON ? 1 : 0; }

void on_discovery_state_changed(int state) {
  fflush(stdout);
  g_discovering = state == BT_STATE_ON ? 1 : 0;
}

void on_device_found(int num_properties, BtProperty* properties) {
  fflush(stdout);
  g_found_count += write_device_properties(g_result_file, num_properties, properties);
}

// Runs on a thread that timer_create's SIGEV_THREAD starts. It copies the callback and data under
// the lock and calls outside it, so the callback can itself call wake_alarm_callout without
// blocking on g_alarm_lock.
void on_alarm_expired(union sigval) {
  pthread_mutex_lock(&g_alarm_lock);
  BtAlarmCallback callback = g_alarm_callback;
  void* data = g_alarm_data;
  pthread_mutex_unlock(&g_alarm_lock);
  if (callback != nullptr) callback(data);
}

// The flag argument is ignored. Each request re-arms the single timer and replaces any alarm still
// pending.
bool wake_alarm_callout(uint64_t delay_millis, bool, BtAlarmCallback callback, void* data) {
  pthread_mutex_lock(&g_alarm_lock);
  if (!g_alarm_timer_created) {
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = on_alarm_expired;
    if (timer_create(CLOCK_MONOTONIC, &event, &g_alarm_timer) != 0) {
      pthread_mutex_unlock(&g_alarm_lock);
      return false;  // the module must not wait for an alarm that never comes
    }
    g_alarm_timer_created = true;
  }
  // The latest request decides what the shared timer runs.
  g_alarm_callback = callback;
  g_alarm_data = data;
  struct itimerspec setting = alarm_delay_to_timer(delay_millis);
  bool armed = timer_settime(g_alarm_timer, 0, &setting, nullptr) == 0;
  pthread_mutex_unlock(&g_alarm_lock);
  return armed;
}

// Wake locks are not taken; 0 reports success to the module.
int acquire_wake_lock_callout(const char*) { return 0; }
int release_wake_lock_callout(const char*) { return 0; }

BtCallbacks g_callbacks;
BtOsCallouts g_callouts;

// g_callbacks is zeroed so that callbacks not set here stay null.
void fill_tables() {
  memset(&g_callbacks, 0, sizeof g_callbacks);
  g_callbacks.size = sizeof g_callbacks;
  g_callbacks.adapter_state_changed = on_adapter_state_changed;
  g_callbacks.device_found = on_device_found;
  g_callbacks.discovery_state_changed = on_discovery_state_changed;

  g_callouts.size = sizeof g_callouts;
  g_callouts.set_wake_alarm = wake_alarm_callout;
  g_callouts.acquire_wake_lock = acquire_wake_lock_callout;
  g_callouts.release_wake_lock = release_wake_lock_callout;
}

// Any failed step returns early and leaves g_bt_iface null, which every later phase checks.
void load_bt_interface() {
  const hw_module_t* module = nullptr;
  if (hw_get_module("bluetooth", &module) != 0 || module == nullptr) return;
  if (module->methods == nullptr || module->methods->open == nullptr) return;
  hw_device_t* device = nullptr;
  if (module->methods->open(module, "bluetooth", &device) != 0 || device == nullptr) return;
  g_bt_device = reinterpret_cast<BtDevice*>(device);
  if (g_bt_device->get_bluetooth_interface == nullptr) return;
  g_bt_iface = g_bt_device->get_bluetooth_interface();
}

// set_os_callouts runs only after init returns 0. If the adapter already reports on, enable is
// skipped. The wait ends only when on_adapter_state_changed reports BT_STATE_ON.
void enable_phase() {
  load_bt_interface();
  if (g_bt_iface != nullptr) {
    fill_tables();
    g_bt_status = g_bt_iface->init(&g_callbacks);
    if (g_bt_status == 0) g_bt_status = g_bt_iface->set_os_callouts(&g_callouts);
  }
  if (g_bt_on) {
    result_line(g_result_file, "Bluetooth is already enabled\n");
  } else if (g_bt_iface != nullptr) {
    g_bt_status = g_bt_iface->enable(false);
    result_line(g_result_file, "ENABLE BT:%d\n", g_bt_status);
  }
  while (!g_bt_on) usleep(kAdapterPollUs);
}

// While devices have been found, each poll calls discovery_again. With the adapter off,
// g_discovering is set to 0 so the loop ends after one pass.
void discovery_phase() {
  g_discovering = -1;
  g_found_count = 0;
  if (g_bt_on) {
    g_found_count = 0;
    if (g_bt_iface != nullptr) g_bt_status = g_bt_iface->start_discovery();
    result_line(g_result_file, "start_discovery\n");
  } else {
    result_line(g_result_file, "bt is not open\n");
    g_discovering = 0;
  }
  for (;;) {
    if (g_found_count > 0 && g_bt_on && g_bt_iface != nullptr) {
      g_bt_status = g_bt_iface->discovery_again();
      result_line(g_result_file, "start_discovery\n");
    }
    if (g_discovering == 0) break;
    usleep(kDiscoveryPollUs);
  }
}

// Waits for the callback to report the adapter off before cleanup, then drops the interface
// pointer.
void disable_phase() {
  if (g_bt_on) {
    g_bt_status = g_bt_iface != nullptr ? g_bt_iface->disable() : -1;
    result_line(g_result_file, "DISABLE BT:%d\n", g_bt_status);
  } else {
    result_line(g_result_file, "Bluetooth is already disabled\n");
  }
  while (g_bt_on) usleep(kAdapterPollUs);
  if (g_bt_iface != nullptr) g_bt_iface->cleanup();
  g_bt_iface = nullptr;
}

}  // namespace

// The phases must run in this order: enable, discovery, disable. The verdict depends only on
// g_found_count.
int main() {
  g_result_file = open_result_file(kResultPath);
  if (g_result_file == nullptr) {
    printf("open file error\n");
    return -1;
  }
  enable_phase();
  discovery_phase();
  disable_phase();
  result_line(g_result_file,
              g_found_count > 0 ? "Bt test success!\n" : "Bt test not found devices\n");
  result_line(g_result_file, "Bt test end\n");
  fclose(g_result_file);
  g_result_file = nullptr;
  return 0;
}
