// Fuzzes the daemon's configuration reader on the bytes of a file: what it accepts is
// UTF-8 and writes back to text that reads to the same configuration; what it refuses
// carries one of the two messages of a file that opened, naming the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "runtime/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = "config.json";
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto config = tally::parse_config(bytes, path);
  if (!config) {
    const tally::StartupError& error = config.error();
    if (error.message != "Unable to read config file" && error.message != "Invalid config file") {
      std::abort();
    }
    if (error.detail.rfind(path + ": ", 0) != 0) std::abort();
    return 0;
  }
  if (!tally::is_utf8(bytes)) std::abort();
  auto again = tally::parse_config(tally::write_json(*config), path);
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
