// SP250A register override: on the first open, the initialisation writes may be
// replaced by the REG entries of the text file /system/vendor/lib/sp_sd.
#include "sp250a_override.h"

#include <android/log.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

int32_t flag_sd = 1;
char data_buff[SP_SD_BUFFER_SIZE];
int32_t file_size;
FILE* fp;
char* curr_ptr;
reg_write SPSENSOR_reg_addr[SP_SD_MAX_WRITES];
int32_t num_sd = 0;

namespace {

constexpr char kOverridePath[] = "/system/vendor/lib/sp_sd";

// An entry is "REG", three free characters, the address, three free characters,
// the value and two free characters: REG(0x03,0x01); for example.
constexpr size_t kEntryLength = 15;
constexpr size_t kAddrOffset = 6;
constexpr size_t kValueOffset = 11;

int digit_value(char c, int32_t base) {
  int value = -1;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  return value < base ? value : -1;
}

// Digits of `base` among the first `max_len` characters of `text`, stopping at
// the first other character (NUL included).
int32_t read_number(const char* text, size_t max_len, int32_t base) {
  uint32_t value = 0;
  for (size_t i = 0; i < max_len; ++i) {
    const int digit = digit_value(text[i], base);
    if (digit < 0) break;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
  }
  return static_cast<int32_t>(value);
}

// Bytes of data_buff that hold file content: file_size, within the buffer.
size_t content_length() {
  if (file_size <= 0) return 0;
  return std::min(static_cast<size_t>(file_size), sizeof data_buff);
}

void log_open_error() {
  __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s:%d open file1 error\n\n", "_spsensor_sdcard",
                      593);
}

// The override file opened for reading as `fp`, or null. A FIFO put in its place would
// block the open until a writer came, hanging the camera service that loads us; it and
// anything else that is not a regular file counts as a file that cannot be opened.
FILE* open_override_file() {
  const int fd = open(kOverridePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return file;
}

void close_file() {
  if (fp != nullptr) std::fclose(fp);
  fp = nullptr;
}

// Reads the open file into data_buff. Of a file longer than the buffer only the
// whole lines within the buffer are kept, so no entry is cut in two; the bytes
// after them stay zero. False when the size or the content cannot be read.
bool load_file() {
  if (std::fseek(fp, 0, SEEK_END) != 0) return false;
  const long size = std::ftell(fp);
  if (size < 0) return false;
  file_size = static_cast<int32_t>(std::min<long>(size, INT32_MAX));
  std::rewind(fp);
  const size_t wanted = std::min(static_cast<size_t>(size), sizeof data_buff);
  // A file that shrank since the seek leaves zero bytes behind its content.
  const size_t loaded = std::fread(data_buff, 1, wanted, fp);
  if (loaded < wanted && std::ferror(fp) != 0) return false;
  if (static_cast<size_t>(size) > sizeof data_buff) {
    size_t kept = loaded;
    while (kept > 0 && data_buff[kept - 1] != '\n') --kept;
    std::memset(data_buff + kept, 0, sizeof data_buff - kept);
  }
  return true;
}

}  // namespace

int32_t sp_strtol(const char* text, int32_t base) {
  if (text == nullptr || (base != 8 && base != 10 && base != 16)) return -1;
  return read_number(text, SIZE_MAX, base);
}

int32_t SPSENSOR_Initialize_from_T_Flash(void) {
  const char* const text = data_buff;
  const size_t end = content_length();
  // Characters past the loaded content read as NUL, so nothing is taken from them.
  const auto at = [&](size_t i) { return i < end ? text[i] : '\0'; };
  const auto number_at = [&](size_t i) { return i < end ? read_number(text + i, end - i, 16) : 0; };

  size_t pos = 0;
  int32_t index = 0;
  num_sd = 0;
  while (pos < end) {
    while (pos < end && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= end) break;

    if (at(pos) == '/' && at(pos + 1) == '*') {
      // The search starts at the opening '/', so "/*/" is a whole comment.
      size_t close = pos;
      while (close + 1 < end && !(text[close] == '*' && text[close + 1] == '/')) ++close;
      if (close + 1 >= end) {  // never closed: the rest of the content is comment
        pos = end;
        break;
      }
      // The closing line is skipped from the "*/" on, one log line per character.
      pos = close;
      while (pos < end) {
        if (text[pos++] == '\n') break;
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s:%d enter a\n\n",
                            "SPSENSOR_Initialize_from_T_Flash", 524);
      }
      continue;
    }
    if (at(pos) == '/' && at(pos + 1) == '/') {
      const void* line_end = std::memchr(text + pos, '\n', end - pos);
      pos = line_end != nullptr ? static_cast<size_t>(static_cast<const char*>(line_end) - text) + 1
                                : end;
      continue;
    }
    if (end - pos >= 3 && std::memcmp(text + pos, "REG", 3) == 0) {
      if (index < SP_SD_MAX_WRITES) {
        reg_write& entry = SPSENSOR_reg_addr[index];
        entry.addr = static_cast<uint16_t>(number_at(pos + kAddrOffset));
        entry.data = static_cast<uint16_t>(number_at(pos + kValueOffset));
        ++index;
        num_sd = index;
      }
      pos = std::min(pos + kEntryLength, end);
    } else {
      ++pos;
    }
  }
  curr_ptr = data_buff + pos;
  return 1;
}

void _spsensor_sdcard(void) {
  std::memset(data_buff, 0, sizeof data_buff);
  fp = open_override_file();
  if (fp == nullptr) {
    log_open_error();
    return;
  }
  if (!load_file()) {
    close_file();
    log_open_error();
    return;
  }
  __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s:%d open file1 ok %d\n\n", "_spsensor_sdcard",
                      610, file_size);
  close_file();

  SPSENSOR_Initialize_from_T_Flash();
  mfx::sensors::sp250a_init_table.writes = SPSENSOR_reg_addr;
  mfx::sensors::sp250a_init_table.count = static_cast<uint16_t>(num_sd);
}
