// PNG encoder for RGB565 pages: IHDR, one zlib-compressed IDAT, IEND.
#include "png_writer.h"

#include <zlib.h>

#include <vector>

namespace mfx::camera {
namespace {

// Writes the value most significant byte first, as PNG lengths, dimensions and CRCs need; 300
// becomes 00 00 01 2C.
void put_be32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Lays out a chunk as length, type, data, CRC. The length counts only the data, but the CRC covers
// the type and the data, so both are joined in body before hashing.
void put_chunk(std::string& out, const char type[4], const std::string& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put_be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                            static_cast<uInt>(body.size()))));
}

}  // namespace

std::string rgb565_page_to_png(const uint8_t* page, size_t size, int width, int height,
                               size_t row_stride) {
  // (height - 1) * row_stride + 2 * width <= size, checked by division so that no
  // product wraps.
  const uint64_t row_bytes = 2 * static_cast<uint64_t>(width > 0 ? width : 0);
  // Checking row_bytes > size first keeps size - row_bytes from wrapping. Example: width 4, height
  // 3, stride 10 gives row_bytes 8; with size 28, (28 - 8) / 10 = 2 and height - 1 = 2 passes,
  // while with size 27 the quotient is 1 and the page is refused.
  if (page == nullptr || width <= 0 || height <= 0 || row_stride < row_bytes || row_bytes > size ||
      (height > 1 && static_cast<uint64_t>(height - 1) > (size - row_bytes) / row_stride)) {
    return {};
  }
  // Scanlines: filter type 0, then R, G, B per pixel.
  std::vector<uint8_t> raw;
  // Each scanline is one filter byte plus three bytes per pixel.
  raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    const uint8_t* row = page + static_cast<size_t>(y) * row_stride;
    for (int x = 0; x < width; ++x) {
      // Low byte first; bits 15-11 red, 10-5 green, 4-0 blue.
      const unsigned pixel = row[2 * x] | (row[2 * x + 1] << 8);
      const unsigned r = (pixel >> 11) & 0x1F;
      const unsigned g = (pixel >> 5) & 0x3F;
      const unsigned b = pixel & 0x1F;
      // Repeating the top bits maps full scale to full scale: red 31 gives 248 | 7 = 255, green 63
      // gives 252 | 3 = 255, and 0 stays 0.
      raw.push_back(static_cast<uint8_t>((r << 3) | (r >> 2)));
      raw.push_back(static_cast<uint8_t>((g << 2) | (g >> 4)));
      raw.push_back(static_cast<uint8_t>((b << 3) | (b >> 2)));
    }
  }
  // compressBound is zlib's worst-case output size, so compress cannot run out of room; it
  // rewrites packed_size with the real length, which the resize then keeps.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, raw.data(),
               static_cast<uLong>(raw.size())) != Z_OK) {
    return {};
  }
  packed.resize(packed_size);

  // The IHDR data is 13 bytes: width, height, then five one-byte fields.
  std::string header;
  put_be32(header, static_cast<uint32_t>(width));
  put_be32(header, static_cast<uint32_t>(height));
  header += '\x08';  // bits per channel
  header += '\x02';  // colour type: RGB
  header += '\x00';  // deflate
  header += '\x00';  // adaptive filtering
  header += '\x00';  // no interlace

  std::string png("\x89PNG\r\n\x1a\n", 8);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace mfx::camera
