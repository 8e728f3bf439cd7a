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
#include "codec/field_ops.h"

namespace tally {

// The configuration's record table, for the codec's reading, writing and rendering.
namespace schema {
namespace {
constexpr std::array kConfigFields{
    TALLY_FIELD(&Config::socket_path, Presence::Required, "socket_path", "socket_path"),
    TALLY_FIELD(&Config::mqtt_host, Presence::Required, "mqtt_host", "mqtt_host"),
    TALLY_FIELD(&Config::buffer_size, Presence::Required, "buffer_size", "buffer_size"),
    TALLY_FIELD(&Config::relay_port, Presence::Required, "relay_port", "relay_port"),
    TALLY_FIELD(&Config::verbose, Presence::Required, "verbose", "verbose"),
};
constinit const Record kConfig = make_record("Config", kConfigFields);
}  // namespace
template <>
inline constexpr const Record* kRecordOf<Config> = &kConfig;
template <>
inline constexpr bool kIsRecord<Config> = true;
}  // namespace schema

template JsonResult<Config> read_json<Config>(std::string_view);
template void append_json<Config>(std::string&, const Config&);
template void append_render<Config>(std::string&, const Config&);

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

std::string render(const StartupError& error) {
  return fmt::format("{}: {}", error.message, error.detail);
}

Result<Config, StartupError> load_config(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return failure(kCantOpen, path, render_os_error(errno));
  struct stat info {};
  if (fstat(file.get(), &info) != 0) return failure(kUnableToRead, path, render_os_error(errno));
  // Only a regular file is read; a directory is described as its read would fail.
  if (S_ISDIR(info.st_mode)) return failure(kUnableToRead, path, render_os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return failure(kUnableToRead, path, "not a regular file");

  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(kUnableToRead, path, render_os_error(errno));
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
    return failure(kUnableToRead, path, render(*invalid));
  }
  auto config = read_json<Config>(bytes);
  if (!config) return failure(kInvalid, path, render(config.error()));
  return std::move(config).value();
}

}  // namespace tally
