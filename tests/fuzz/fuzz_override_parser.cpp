// Fuzzes the SP250A register override parser through the library's exported state:
// the input is the file content loaded into data_buff, with a file size that may
// disagree with it (a file that grew or shrank, or larger than the buffer).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sp250a_override.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LOGCAT_FILE", "/dev/null", 1);  // one "enter a" line per skipped character
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // The first four bytes: the size the file reported (any value, negative included).
  std::int32_t reported;
  std::memcpy(&reported, data, sizeof reported);
  data += 4;
  size -= 4;
  std::memset(data_buff, 0, sizeof data_buff);
  std::memcpy(data_buff, data, size < sizeof data_buff ? size : sizeof data_buff);
  // Mostly the size of what was loaded; a quarter of the runs take the reported one.
  file_size = (reported & 3) == 0 ? reported : static_cast<std::int32_t>(size);
  std::memset(SPSENSOR_reg_addr, 0, sizeof SPSENSOR_reg_addr);

  if (SPSENSOR_Initialize_from_T_Flash() != 1) abort();
  if (num_sd < 0 || num_sd > SP_SD_MAX_WRITES) abort();
  if (curr_ptr < data_buff || curr_ptr > data_buff + sizeof data_buff) abort();
  for (std::size_t i = static_cast<std::size_t>(num_sd); i < SP_SD_MAX_WRITES; ++i) {
    if (SPSENSOR_reg_addr[i].addr != 0 || SPSENSOR_reg_addr[i].data != 0) abort();
  }
  return 0;
}
