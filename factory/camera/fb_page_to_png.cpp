// Developer tool: writes the page of a framebuffer dump (RGB565) as a PNG file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "png_writer.h"

int main(int argc, char** argv) {
  // Five arguments plus an optional PAGE; any other count prints usage and exits with 2.
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: %s FB_FILE WIDTH HEIGHT LINE_LENGTH OUT.png [PAGE]\n"
                 "  FB_FILE      framebuffer memory (for example ROOT/dev/graphics/fb0)\n"
                 "  LINE_LENGTH  bytes per row; PAGE 0 or 1 (default 0) picks the page\n",
                 argv[0]);
    return 2;
  }
  // atoi and atoll give 0 for non-numeric text, which the check below rejects as a size.
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const long long line_length = std::atoll(argv[4]);
  const int page = argc == 7 ? std::atoi(argv[6]) : 0;

  std::ifstream input(argv[1], std::ios::binary);
  std::string memory((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  // Reaching end of file is the normal way out; any other stream failure means the read failed.
  if (!input.good() && !input.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  // Each product is checked by division first, so none wraps (size_t is 32 bits on
  // the handset).
  const uint64_t memory_bytes = memory.size();
  // Example: 1000 bytes, line_length 100, height 10 gives 10 <= 1000 / 100, so page_bytes is 1000.
  const bool sane = page >= 0 && width > 0 && height > 0 && line_length > 0 &&
                    uint64_t(line_length) <= memory_bytes &&
                    uint64_t(height) <= memory_bytes / uint64_t(line_length);
  const uint64_t page_bytes = sane ? uint64_t(height) * uint64_t(line_length) : 0;
  // The second test is reached only when sane is true, so page_bytes is never zero there.
  if (!sane || uint64_t(page) > memory_bytes / page_bytes) {
    std::fprintf(stderr, "page %d of %d x %d does not fit in %s\n", page, width, height, argv[1]);
    return 1;
  }
  // Passes the page start and every byte after it, not just page_bytes.
  std::string png = mfx::camera::rgb565_page_to_png(
      reinterpret_cast<const uint8_t*>(memory.data()) + page * page_bytes,
      memory.size() - page * page_bytes, width, height, static_cast<size_t>(line_length));
  // An empty result is reported as the page not fitting.
  if (png.empty()) {
    std::fprintf(stderr, "page %d of %d x %d does not fit in %s\n", page, width, height, argv[1]);
    return 1;
  }
  std::ofstream output(argv[5], std::ios::binary);
  output.write(png.data(), static_cast<std::streamsize>(png.size()));
  // The stream state covers both a failed open and a failed write.
  if (!output) {
    std::fprintf(stderr, "cannot write %s\n", argv[5]);
    return 1;
  }
  return 0;
}
