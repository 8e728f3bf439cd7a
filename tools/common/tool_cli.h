// Option handling shared by the developer tools: the --version line, one-line usage
// errors (exit status 2) and strict number parsing for option values.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace mfx::cli {

// Exit status of a usage error.
inline constexpr int kUsageStatus = 2;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no socket
// the tool opens later is taken for standard input or output.
void keep_standard_streams_open();

// Prints "<tool> <package version>" on standard output.
void print_version(const char* tool);

// Prints "<tool>: <message>; see --help" as one line on standard error and returns
// kUsageStatus.
int usage_error(const char* tool, std::string_view message);

// Describes the option that getopt_long just refused (after it returned '?' or ':'
// with opterr = 0), for example "unknown option '--bogus'" or "option '--batch' needs
// a value".
std::string refused_option(char** argv, int next_index, int refused_short, bool missing_value);

// For a tool whose only options are --help and --version: prints the usage or the
// version, or refuses any other option. Returns the exit status when the tool is to
// end there; nullopt, with optind at the first operand, when it goes on.
std::optional<int> help_and_version_only(int argc, char** argv, const char* tool,
                                         const char* usage);

// The whole of `text` as a decimal integer in [low, high]; nullopt otherwise (empty,
// sign where none is allowed, trailing characters, out of range).
template <typename T>
std::optional<T> parse_integer(std::string_view text, T low, T high) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace mfx::cli
