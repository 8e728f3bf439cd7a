// NV12 to bottom-up BGR and BMP headers; the conversion loop is written for the
// compiler's vectoriser (int16 lanes, truncating divisions by constants).
#include "snapshot_convert.h"

#include "vector_clones.h"

#include <algorithm>

namespace mfx::camera {

int bmp_row_stride(int w) { return ((24 * w + 31) & ~31) / 8; }

int64_t nv12_buffer_bytes(int w, int h) {
  const int64_t aligned_w = (w + 15) & ~15;
  const int64_t even_h = (h + 1) & ~1;
  return aligned_w * even_h + aligned_w * ((h / 2 + 1) & ~1);
}

}  // namespace mfx::camera

namespace {

void put_le16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(uint8_t* p, uint32_t value) {
  put_le16(p, value);
  put_le16(p + 2, value >> 16);
}

inline uint8_t clamp_byte(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// Pixel pairs per chunk of a row: planes of B, G and R first (int16 lanes), then one
// interleaving store (NEON vst3, byte shuffles on x86).
constexpr int kChunkPairs = 128;

// Products fit in 16 bits (|177*u| <= 22,656), so the divisions run in int16 lanes.
MFX_VECTOR_CLONES
void bgr_row(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, int w) {
  const int pairs = w / 2;
  uint8_t blue[2 * kChunkPairs];
  uint8_t green[2 * kChunkPairs];
  uint8_t red[2 * kChunkPairs];
  for (int first = 0; first < pairs; first += kChunkPairs) {
    const int count = std::min(kChunkPairs, pairs - first);
    const uint8_t* y = luma + 2 * first;
    const uint8_t* c = chroma + 2 * first;
    for (int k = 0; k < count; ++k) {
      int16_t u = static_cast<int16_t>(c[2 * k] - 128);
      int16_t v = static_cast<int16_t>(c[2 * k + 1] - 128);
      int16_t red_term = static_cast<int16_t>(static_cast<int16_t>(140 * v) / 100);
      int16_t green_term = static_cast<int16_t>(static_cast<int16_t>(34 * u) / -100 +
                                                static_cast<int16_t>(71 * v) / -100);
      int16_t blue_term = static_cast<int16_t>(static_cast<int16_t>(177 * u) / 100);
      blue[2 * k] = clamp_byte(y[2 * k] + blue_term);
      blue[2 * k + 1] = clamp_byte(y[2 * k + 1] + blue_term);
      green[2 * k] = clamp_byte(y[2 * k] + green_term);
      green[2 * k + 1] = clamp_byte(y[2 * k + 1] + green_term);
      red[2 * k] = clamp_byte(y[2 * k] + red_term);
      red[2 * k + 1] = clamp_byte(y[2 * k + 1] + red_term);
    }
    uint8_t* o = out + 6 * first;
    for (int x = 0; x < 2 * count; ++x) {
      o[3 * x] = blue[x];
      o[3 * x + 1] = green[x];
      o[3 * x + 2] = red[x];
    }
  }
  if (w & 1) {  // the last column's pair starts at byte w-1 of the chroma row
    const int u = chroma[w - 1] - 128;
    const int v = chroma[w] - 128;
    uint8_t* o = out + 3 * (w - 1);
    o[0] = clamp_byte(luma[w - 1] + (177 * u) / 100);
    o[1] = clamp_byte(luma[w - 1] + (34 * u) / -100 + (71 * v) / -100);
    o[2] = clamp_byte(luma[w - 1] + (140 * v) / 100);
  }
}

}  // namespace

void convert_nv12_to_bgr(int w, int h, const uint8_t* src, uint8_t* dst) {
  const ptrdiff_t width = w;
  const uint8_t* chroma = src + width * h;
  for (int i = 0; i < h; ++i) {
    bgr_row(src + i * width, chroma + (i / 2) * width, dst + 3 * (h - 1 - i) * width, w);
  }
}

void fill_bmp_file_header(uint8_t header[mfx::camera::kBmpFileHeaderBytes], int w, int h) {
  const uint32_t pixel_bytes = static_cast<uint32_t>(h) * mfx::camera::bmp_row_stride(w);
  header[0] = 'B';
  header[1] = 'M';
  put_le32(header + 2, pixel_bytes + 54);
  put_le32(header + 6, 0);
  put_le32(header + 10, 54);
}

void fill_bmp_info_header(uint8_t header[mfx::camera::kBmpInfoHeaderBytes], int w, int h) {
  put_le32(header + 0, 40);
  put_le32(header + 4, static_cast<uint32_t>(w));
  put_le32(header + 8, static_cast<uint32_t>(h));
  put_le16(header + 12, 1);
  put_le16(header + 14, 24);
  put_le32(header + 16, 0);
  put_le32(header + 20, static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * 3);
  for (int offset = 24; offset < 40; offset += 4) put_le32(header + offset, 0);
}
