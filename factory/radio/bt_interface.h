// Tables exchanged with the platform Bluetooth module. The handset lays every
// table out in 4-byte words; here each word is pointer-sized, so the entry at
// byte offset k of the handset layout is word k/4.
#pragma once

#include <hardware/hardware.h>
#include <stddef.h>
#include <stdint.h>

#define BT_WORD(byte_offset) ((byte_offset) / 4 * sizeof(void*))

enum { BT_STATE_OFF = 0, BT_STATE_ON = 1 };

// Device property types read by the test.
enum { BT_PROP_NAME = 1, BT_PROP_ADDRESS = 2, BT_PROP_RSSI = 11 };

// One device property as delivered by the module (12 bytes on the handset).
struct BtProperty {
  int type;
  int len;
  void* val;
};

typedef void (*BtAdapterStateChanged)(int state);
typedef void (*BtDeviceFound)(int num_properties, BtProperty* properties);
typedef void (*BtDiscoveryStateChanged)(int state);

// Callbacks handed to init: a size word and fourteen entries (60 bytes on the handset).
struct BtCallbacks {
  uintptr_t size;
  BtAdapterStateChanged adapter_state_changed;  // entry 1
  void* unused_2_3[2];
  BtDeviceFound device_found;                       // entry 4
  BtDiscoveryStateChanged discovery_state_changed;  // entry 5
  void* unused_6_14[9];
};
static_assert(sizeof(BtCallbacks) == 15 * sizeof(void*), "callback table is 15 words");
static_assert(offsetof(BtCallbacks, adapter_state_changed) == BT_WORD(4), "entry 1");
static_assert(offsetof(BtCallbacks, device_found) == BT_WORD(16), "entry 4");
static_assert(offsetof(BtCallbacks, discovery_state_changed) == BT_WORD(20), "entry 5");

typedef void (*BtAlarmCallback)(void* data);
typedef bool (*BtSetWakeAlarm)(uint64_t delay_millis, bool should_wake, BtAlarmCallback callback,
                               void* data);
typedef int (*BtWakeLock)(const char* lock_name);

// Operating-system callouts: a size word and three entries (16 bytes on the handset).
struct BtOsCallouts {
  uintptr_t size;
  BtSetWakeAlarm set_wake_alarm;
  BtWakeLock acquire_wake_lock;
  BtWakeLock release_wake_lock;
};
static_assert(sizeof(BtOsCallouts) == 4 * sizeof(void*), "callout table is 4 words");

// The module's interface table, as far as the test uses it.
struct BtInterface {
  uintptr_t size;                                  // byte 0
  int (*init)(BtCallbacks* callbacks);             // byte 4
  int (*enable)(bool guest_mode);                  // byte 8
  int (*disable)(void);                            // byte 12
  void (*cleanup)(void);                           // byte 16
  void* unused_20_52[9];                           // bytes 20 to 52
  int (*start_discovery)(void);                    // byte 56
  int (*discovery_again)(void);                    // byte 60
  void* unused_64_108[12];                         // bytes 64 to 108
  int (*set_os_callouts)(BtOsCallouts* callouts);  // byte 112
};
static_assert(offsetof(BtInterface, init) == BT_WORD(4), "init at byte 4");
static_assert(offsetof(BtInterface, enable) == BT_WORD(8), "enable at byte 8");
static_assert(offsetof(BtInterface, disable) == BT_WORD(12), "disable at byte 12");
static_assert(offsetof(BtInterface, cleanup) == BT_WORD(16), "cleanup at byte 16");
static_assert(offsetof(BtInterface, start_discovery) == BT_WORD(56), "discovery at byte 56");
static_assert(offsetof(BtInterface, discovery_again) == BT_WORD(60), "discovery at byte 60");
static_assert(offsetof(BtInterface, set_os_callouts) == BT_WORD(112), "callouts at byte 112");

// The Bluetooth device record: the common device words, then the interface getter.
struct BtDevice {
  hw_device_t common;
  const BtInterface* (*get_bluetooth_interface)(void);  // byte 64
};
static_assert(offsetof(BtDevice, get_bluetooth_interface) == BT_WORD(64), "getter at byte 64");
static_assert(offsetof(hw_module_t, methods) == BT_WORD(20), "methods at byte 20");
