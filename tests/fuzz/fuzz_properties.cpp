// Fuzzes the system property stand-in's file reader: the input is the property file,
// and each key's value must be what the rules give when the bytes are split into
// lines at once: the last "key=value" line wins, blanks around key and value are
// dropped, '#' starts a comment line, an empty value gives the default, values are
// cut to PROPERTY_VALUE_MAX - 1 bytes.
#include <cutils/properties.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string g_path;

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string expected_value(std::string_view file, std::string_view key) {
  std::string value;
  while (true) {
    const std::size_t end = file.find('\n');
    std::string_view line = trim(file.substr(0, end));
    const std::size_t equals = line.find('=');
    if (!line.empty() && line.front() != '#' && equals != std::string_view::npos &&
        trim(line.substr(0, equals)) == key) {
      value = std::string(trim(line.substr(equals + 1)));
    }
    if (end == std::string_view::npos) break;
    file.remove_prefix(end + 1);
  }
  if (value.empty()) value = "default";
  return value.substr(0, PROPERTY_VALUE_MAX - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("TMPDIR");
  g_path =
      std::string(dir != nullptr ? dir : "/tmp") + "/fuzz_properties." + std::to_string(getpid());
  setenv("PROPERTIES_FILE", g_path.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kKeys[] = {"k", "mfx.test.fmreq", "a b", ""};
  const char* key = kKeys[data[0] % 4];
  std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);

  const int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) abort();
  close(fd);

  char value[PROPERTY_VALUE_MAX];
  memset(value, 0x5a, sizeof value);
  const int length = property_get(key, value, "default");
  const std::string expected = expected_value(file, key);
  if (length != static_cast<int>(expected.size())) abort();
  if (memcmp(value, expected.data(), expected.size()) != 0 || value[length] != '\0') abort();
  unlink(g_path.c_str());
  return 0;
}
