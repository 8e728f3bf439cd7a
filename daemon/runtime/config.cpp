// The daemon's configuration file: reading it whole and turning it into a Config.
#include "runtime/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace tally {
namespace {

constexpr std::string_view kCantOpen = "Can't open config file";
constexpr std::string_view kUnableToRead = "Unable to read config file";
constexpr std::string_view kInvalid = "Invalid config file";

}  // namespace

std::string StartupError::text() const { return fmt::format("{}: {}", message, detail); }

Result<Config, StartupError> load_config(const std::string& path) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(StartupError{kCantOpen, os_error_text(errno)});

  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(StartupError{kUnableToRead, os_error_text(errno)});
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxConfigFileSize) {
      return fail(StartupError{kUnableToRead,
                               fmt::format("file larger than {} bytes", kMaxConfigFileSize)});
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  if (auto invalid = check_utf8(bytes)) {
    return fail(StartupError{kUnableToRead, describe(*invalid)});
  }
  auto config = read_json<Config>(bytes);
  if (!config) return fail(StartupError{kInvalid, config.error().message()});
  return std::move(config).value();
}

}  // namespace tally
