// Option handling shared by the developer tools.
#include "tool_cli.h"

#include <fcntl.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>

#include "mfx_version.h"

namespace mfx::cli {

void keep_standard_streams_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free descriptor is `fd` itself.
      if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return;
    }
  }
}

void print_version(const char* tool) { std::printf("%s %s\n", tool, MFX_PACKAGE_VERSION); }

int usage_error(const char* tool, std::string_view message) {
  std::fprintf(stderr, "%s: %.*s; see --help\n", tool, static_cast<int>(message.size()),
               message.data());
  return kUsageStatus;
}

std::string refused_option(char** argv, int next_index, int refused_short, bool missing_value) {
  // A long option is named by the word getopt_long consumed last (without an
  // "=value" part); a short one by the character it refused.
  std::string_view word = next_index > 0 ? argv[next_index - 1] : "";
  std::string name;
  if (word.starts_with("--") || refused_short == 0) {
    name = std::string(word.substr(0, word.find('=')));
  } else {
    name = std::string("-") + static_cast<char>(refused_short);
  }
  return missing_value ? "option '" + name + "' needs a value" : "unknown option '" + name + "'";
}

std::optional<int> help_and_version_only(int argc, char** argv, const char* tool,
                                         const char* usage) {
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, ":hV", kLong, nullptr);
    if (c == -1) return std::nullopt;
    if (c == 'h') {
      std::fputs(usage, stdout);
      return 0;
    }
    if (c == 'V') {
      print_version(tool);
      return 0;
    }
    return usage_error(tool, refused_option(argv, optind, optopt, c == ':'));
  }
}

}  // namespace mfx::cli
