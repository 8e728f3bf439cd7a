// The daemon's configuration file: reading it whole and turning it into a Config.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "codec/records.h"

namespace tally {

// The configuration file's five values, each required. Read, written and rendered with
// the record codec like the client records (read_json<Config>, write_json, "{}" in a
// log line), in object or array form.
struct Config {
  std::string socket_path;        // the listener's Unix socket
  std::string mqtt_host;          // required, carried, never used
  std::uint32_t buffer_size = 0;  // records held while no collector is connected
  std::uint16_t relay_port = 0;   // the collector's TCP port on 127.0.0.1
  bool verbose = false;           // debug lines on
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kDefaultConfigPath = "./config.json";
// Largest configuration file read; five short values need a few hundred bytes.
inline constexpr std::size_t kMaxConfigFileSize = 1024 * 1024;

// A start-up failure: the fixed message and a description of the underlying error.
struct StartupError {
  std::string_view message;  // e.g. "Invalid config file"
  // e.g. "./config.json: missing field `verbose` at line 1 column 71"; configuration
  // failures begin with the path as given.
  std::string detail;
};
// "<message>: <detail>"
std::string render(const StartupError& error);

// Reads and checks the configuration file at `path`: "Can't open config file",
// "Unable to read config file" (read error, not a regular file, too large, not
// UTF-8) or "Invalid config file" (JSON error with line and column). A FIFO at `path`
// is refused without waiting for a writer.
Result<Config, StartupError> load_config(const std::string& path);

// The checks of load_config on the file's bytes; `path` only names the file in errors.
Result<Config, StartupError> parse_config(std::string_view bytes, const std::string& path);

}  // namespace tally

template <>
struct fmt::formatter<tally::Config> : tally::detail::RenderFormatter<tally::Config> {};
