// Result-file text of the Bluetooth test and the wake-alarm timer arithmetic.
#include "bt_report.h"

#include <android/log.h>
#include <string.h>

#include <limits>

static const char kLogTag[] = "BT";
static const int kAddressBytes = 6;

// Properties are handled in the module's order. Each one is logged by index before its value is
// checked. The count covers only addresses that were actually written. A negative num_properties
// runs no iterations and returns 0.
int write_device_properties(FILE* out, int num_properties, const BtProperty* properties) {
  int addresses = 0;
  if (properties == nullptr) return 0;
  for (int i = 0; i < num_properties; ++i) {
    const BtProperty& property = properties[i];
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "properties[%d].val:", i);
    // A zero length goes on. For a name it prints an empty "name:", because memchr over 0 bytes
    // finds nothing, so the length stays 0.
    if (property.val == nullptr || property.len < 0) continue;
    const unsigned char* bytes = static_cast<const unsigned char*>(property.val);
    switch (property.type) {
      case BT_PROP_ADDRESS:
        // Only the first six bytes are printed. A longer value prints the same six and ignores the
        // rest.
        if (property.len < kAddressBytes) break;
        fprintf(out, "address:");
        for (int b = 0; b < kAddressBytes; ++b) fprintf(out, "%02X ", bytes[b]);
        fflush(out);
        ++addresses;
        break;
      case BT_PROP_RSSI: {
        if (property.len < static_cast<int>(sizeof(int32_t))) break;
        int32_t rssi;
        // Copying the bytes out avoids reading val as an int32_t at an address that may not be
        // aligned for it.
        memcpy(&rssi, bytes, sizeof rssi);
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "#2\n");
        fprintf(out, " signal:%d\n", static_cast<int>(rssi));
        fflush(out);
        break;
      }
      case BT_PROP_NAME: {
        // The name ends at its zero byte, and never beyond the length the module gave.
        const void* end = memchr(bytes, '\0', static_cast<size_t>(property.len));
        // For example, len 8 holding "abc\0xyz!" gives length 3. Eight bytes with no zero give 8.
        // Since "%.*s" stops at length, the text needs no terminator.
        int length =
            end ? static_cast<int>(static_cast<const unsigned char*>(end) - bytes) : property.len;
        __android_log_print(ANDROID_LOG_INFO, kLogTag, "#1\n");
        fprintf(out, "name:%.*s", length, reinterpret_cast<const char*>(bytes));
        fflush(out);
        break;
      }
      default:
        break;
    }
    fflush(stdout);
  }
  return addresses;
}

struct itimerspec alarm_delay_to_timer(uint64_t delay_millis) {
  struct itimerspec setting;
  memset(&setting, 0, sizeof setting);
  // For example, 2500 ms gives tv_sec 2 and tv_nsec 500000000. The remainder keeps tv_nsec at
  // 999000000 or below.
  uint64_t seconds = delay_millis / 1000;
  const uint64_t max_seconds = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
  // The clamp keeps the cast to time_t from wrapping a huge delay into a negative second count.
  if (seconds > max_seconds) seconds = max_seconds;
  setting.it_value.tv_sec = static_cast<time_t>(seconds);
  setting.it_value.tv_nsec = static_cast<long>(delay_millis % 1000) * 1000000L;
  if (delay_millis == 0) setting.it_value.tv_nsec = 1;
  return setting;
}
