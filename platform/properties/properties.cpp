// System property stand-in over a plain key=value file.
#include <cutils/properties.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Bytes of a line that count; the rest of a longer line is skipped. Far more than a
// key and a value take, while a file without line breaks cannot grow our memory.
constexpr std::size_t kMaxLine = 64 * 1024;

// The value that `line` (without its line break) assigns to `key`, if it does.
std::optional<std::string_view> assigned_value(std::string_view line, std::string_view key) {
  std::string_view text = trim(line);
  size_t equals = text.find('=');
  if (text.empty() || text.front() == '#' || equals == std::string_view::npos ||
      trim(text.substr(0, equals)) != key) {
    return std::nullopt;
  }
  return trim(text.substr(equals + 1));
}

std::optional<std::string> lookup(const char* key) {
  const char* path = std::getenv("PROPERTIES_FILE");
  if (key == nullptr || path == nullptr || *path == '\0') return std::nullopt;
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;

  // Lines are bytes up to a line feed: a NUL byte is part of its line, as any other.
  std::optional<std::string> found;
  std::string line;
  for (;;) {
    int c = std::getc(file);
    if (c == EOF || c == '\n') {
      if (auto value = assigned_value(line, key)) found = std::string(*value);
      line.clear();
      if (c == EOF) break;
    } else if (line.size() < kMaxLine) {
      line.push_back(static_cast<char>(c));
    }
  }
  std::fclose(file);
  return found;
}

int copy_value(char* value, const char* text, size_t length) {
  length = length < PROPERTY_VALUE_MAX - 1 ? length : PROPERTY_VALUE_MAX - 1;
  std::memcpy(value, text, length);
  value[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  if (value == nullptr) return -1;
  // As on the handset, a key set to an empty value reads as the caller's default.
  if (std::optional<std::string> found = lookup(key); found && !found->empty()) {
    return copy_value(value, found->data(), found->size());
  }
  const char* fallback = default_value ? default_value : "";
  return copy_value(value, fallback, std::strlen(fallback));
}
