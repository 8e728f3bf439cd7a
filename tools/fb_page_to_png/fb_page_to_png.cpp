// Developer tool: writes one page of a framebuffer dump (RGB565) as a PNG file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "png_writer.h"
#include "tool_cli.h"

namespace {

namespace cli = mfx::cli;

constexpr const char* kTool = "fb_page_to_png";

constexpr const char* kUsage =
    "Usage: fb_page_to_png FB_FILE WIDTH HEIGHT LINE_LENGTH OUT.png [PAGE]\n"
    "\n"
    "Writes one page of a framebuffer memory dump as an 8-bit RGB PNG file. The pixels\n"
    "are RGB565, little-endian; page PAGE starts PAGE * HEIGHT * LINE_LENGTH bytes into\n"
    "the file.\n"
    "\n"
    "  FB_FILE      framebuffer memory, for example ROOT/dev/graphics/fb0\n"
    "  WIDTH        visible pixels per row, 1 to 16384\n"
    "  HEIGHT       rows per page, 1 to 16384\n"
    "  LINE_LENGTH  bytes per row, 2 * WIDTH to 1048576\n"
    "  OUT.png      the PNG file written\n"
    "  PAGE         0 to 15 (default 0); the page on screen is the last \"put yoffset\"\n"
    "               of a framebuffer record divided by HEIGHT\n"
    "\n"
    "Options:\n"
    "  -h, --help     this text\n"
    "  -V, --version  the package version\n"
    "\n"
    "Exit status: 0 when the PNG was written, 1 when the file cannot be read or does\n"
    "not hold the page, or the PNG cannot be written, 2 for a usage error.\n";

// Limits on the operands; kMaxLineLength is 1 << 20 = 1048576, the same bound the usage text gives
// for LINE_LENGTH.
constexpr int kMaxSide = 16384;
constexpr int kMaxPage = 15;
constexpr std::size_t kMaxLineLength = 1 << 20;
// One page is read whole into memory; larger than any real screen's page.
constexpr std::uint64_t kMaxPageBytes = 256u << 20;

// Filled by parse_arguments; `input` and `output` point into argv, and `page` keeps 0 when PAGE is
// not given.
struct Arguments {
  const char* input = nullptr;
  int width = 0;
  int height = 0;
  std::size_t line_length = 0;
  const char* output = nullptr;
  int page = 0;
};

// Arguments, or the exit status when the process is to end (help, version, usage error).
std::variant<Arguments, int> parse_arguments(int argc, char** argv) {
  if (auto status = cli::help_and_version_only(argc, argv, kTool, kUsage)) return *status;
  // help_and_version_only has left optind at the first operand, so this counts only the operands:
  // five are needed and a sixth is PAGE.
  const int count = argc - optind;
  if (count < 5 || count > 6) {
    return cli::usage_error(kTool, count < 5 ? "missing arguments" : "too many arguments");
  }
  char** positional = argv + optind;
  // Builds the one-line usage error for a bad operand and returns status 2 from usage_error.
  auto bad = [](const char* name, const char* value, const char* wanted) {
    return cli::usage_error(kTool, std::string(name) + ": '" + value + "' is not " + wanted);
  };
  Arguments arguments;
  arguments.input = positional[0];
  arguments.output = positional[4];
  if (auto n = cli::parse_integer(positional[1], 1, kMaxSide)) {
    arguments.width = *n;
  } else {
    return bad("WIDTH", positional[1], "a whole number from 1 to 16384");
  }
  if (auto n = cli::parse_integer(positional[2], 1, kMaxSide)) {
    arguments.height = *n;
  } else {
    return bad("HEIGHT", positional[2], "a whole number from 1 to 16384");
  }
  // Each RGB565 pixel takes 2 bytes, so a row must hold at least 2 * WIDTH bytes; for WIDTH 640
  // LINE_LENGTH must be from 1280 to 1048576.
  const std::size_t min_line = 2 * static_cast<std::size_t>(arguments.width);
  // The type is given explicitly because both bounds are std::size_t; the other calls deduce int
  // from their int bounds.
  if (auto n = cli::parse_integer<std::size_t>(positional[3], min_line, kMaxLineLength)) {
    arguments.line_length = *n;
  } else {
    const std::string wanted =
        "a whole number from " + std::to_string(min_line) + " (2 * WIDTH) to 1048576";
    return bad("LINE_LENGTH", positional[3], wanted.c_str());
  }
  if (count == 6) {
    if (auto n = cli::parse_integer(positional[5], 0, kMaxPage)) {
      arguments.page = *n;
    } else {
      return bad("PAGE", positional[5], "a whole number from 0 to 15");
    }
  }
  return arguments;
}

// The bytes of one page of `path`: exactly `size` bytes at `offset`. Prints the reason
// and returns nullopt when the file cannot be read or is too short.
std::optional<std::string> read_page(const char* path, std::uint64_t offset, std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", kTool, path, std::strerror(errno));
    return std::nullopt;
  }
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  // The length check that follows uses st_size, so only a regular file is accepted.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "%s: %s is not a regular file\n", kTool, path);
    return std::nullopt;
  }
  // offset is at most 15 * 256 MiB, so offset + size stays far inside 64 bits.
  if (static_cast<std::uint64_t>(info.st_size) < offset + size) {
    std::fprintf(stderr, "%s: %s holds %lld bytes; the page needs %zu bytes from offset %llu\n",
                 kTool, path, static_cast<long long>(info.st_size), size,
                 static_cast<unsigned long long>(offset));
    return std::nullopt;
  }
  std::string page(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    // pread reads at an absolute offset and may return fewer bytes than asked, so the loop
    // continues from `done`; 0 means the file got shorter after fstat.
    ssize_t got = pread(fd, page.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", kTool, path,
                   got < 0 ? std::strerror(errno) : "file shrank while reading");
      return std::nullopt;
    }
    done += static_cast<std::size_t>(got);
  }
  return page;
}

bool write_file(const char* path, const std::string& bytes) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, path, std::strerror(errno));
    return false;
  }
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose flushes buffered bytes, so its failure also counts; it sits first in the && so it
  // always runs.
  written = std::fclose(file) == 0 && written;
  if (!written) std::fprintf(stderr, "%s: cannot write %s\n", kTool, path);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_arguments(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const Arguments& a = std::get<Arguments>(parsed);

  // 64-bit: rows times line length reaches 2^34 within the limits, past a 32-bit size_t.
  const std::uint64_t page_bytes = static_cast<std::uint64_t>(a.height) * a.line_length;
  // Within the operand limits a page can reach 16384 * 1048576 = 2^34 bytes; anything above 256
  // MiB is refused before any memory is taken.
  if (page_bytes > kMaxPageBytes) {
    std::fprintf(stderr, "%s: a page of %d rows of %zu bytes is larger than %llu bytes\n", kTool,
                 a.height, a.line_length, static_cast<unsigned long long>(kMaxPageBytes));
    return 1;
  }
  // For example PAGE 2, HEIGHT 480 and LINE_LENGTH 1280 give page_bytes 614400 and an offset of
  // 1228800.
  const std::uint64_t offset = static_cast<std::uint64_t>(a.page) * page_bytes;
  auto page = read_page(a.input, offset, static_cast<std::size_t>(page_bytes));
  if (!page) return 1;
  std::string png =
      mfx::camera::rgb565_page_to_png(reinterpret_cast<const std::uint8_t*>(page->data()),
                                      page->size(), a.width, a.height, a.line_length);
  // An empty string from the converter is reported as the page not fitting the given geometry, and
  // the tool exits with status 1.
  if (png.empty()) {
    std::fprintf(stderr, "%s: page %d of %d x %d does not fit in %s\n", kTool, a.page, a.width,
                 a.height, a.input);
    return 1;
  }
  return write_file(a.output, png) ? 0 : 1;
}
