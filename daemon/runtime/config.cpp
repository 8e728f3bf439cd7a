// The daemon's configuration file: reading it whole and turning it into a Config.
#include "runtime/config.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// The description names the file first, so that "<message>: <path>: <error>" tells
// which file was meant.
Failure<StartupError> failure(std::string_view message, const std::string& path,
                              std::string_view detail) {
  return fail(StartupError{message, fmt::format("{}: {}", path, detail)});
}

}  // namespace

std::string StartupError::text() const { return fmt::format("{}: {}", message, detail); }

Result<Config, StartupError> load_config(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return failure(kCantOpen, path, os_error_text(errno));
  struct stat info {};
  if (fstat(file.get(), &info) != 0) return failure(kUnableToRead, path, os_error_text(errno));
  // Only a regular file is read; a directory is described as its read would fail.
  if (S_ISDIR(info.st_mode)) return failure(kUnableToRead, path, os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return failure(kUnableToRead, path, "not a regular file");

  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(kUnableToRead, path, os_error_text(errno));
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxConfigFileSize) {
      return failure(kUnableToRead, path,
                     fmt::format("file larger than {} bytes", kMaxConfigFileSize));
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return parse_config(bytes, path);
}

Result<Config, StartupError> parse_config(std::string_view bytes, const std::string& path) {
  if (auto invalid = check_utf8(bytes)) {
    return failure(kUnableToRead, path, describe(*invalid));
  }
  auto config = read_json<Config>(bytes);
  if (!config) return failure(kInvalid, path, config.error().message());
  return std::move(config).value();
}

}  // namespace tally
