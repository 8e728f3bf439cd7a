// Result-file text of the Bluetooth test and the wake-alarm timer arithmetic.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "bt_interface.h"

// Writes the properties of one found device to `out` in module order ("name:%s",
// "address:" with six "%02X " bytes, " signal:%d\n"), flushing each write, and logs
// each property under the tag "BT". Properties whose value is missing or shorter
// than its type needs are skipped. Returns the number of addresses written.
int write_device_properties(FILE* out, int num_properties, const BtProperty* properties);

// One-shot timer setting that expires after `delay_millis` ms; a zero delay expires
// after 1 ns, since an all-zero setting would disarm the timer instead.
struct itimerspec alarm_delay_to_timer(uint64_t delay_millis);
