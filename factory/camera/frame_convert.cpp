// Turning, flipping and RGB565 conversion of I420 frames. The loops are written for
// the compiler's vectoriser: GCC's generic vectors and plain int16 arithmetic map to
// SSE2 on the host and to NEON on the handset.
#include "frame_convert.h"

#include "vector_clones.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace {

using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Words2 = uint64_t __attribute__((vector_size(16)));

inline Bytes16 load16(const uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store16(uint8_t* p, Bytes16 v) { std::memcpy(p, &v, sizeof v); }
inline void store_low8(uint8_t* p, Bytes16 v) {
  uint64_t half = reinterpret_cast<Words2>(v)[0];
  std::memcpy(p, &half, sizeof half);
}
inline void store_high8(uint8_t* p, Bytes16 v) {
  uint64_t half = reinterpret_cast<Words2>(v)[1];
  std::memcpy(p, &half, sizeof half);
}
inline Bytes16 zip_low(Bytes16 a, Bytes16 b) {
  return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
inline Bytes16 zip_high(Bytes16 a, Bytes16 b) {
  return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15,
                                 31);
}
inline Bytes16 reversed(Bytes16 a) {
  return __builtin_shufflevector(a, a, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// 8 rows of 16 bytes to 16 rows of 8 bytes: dst[x * dst_stride + y] = src[y * src_stride + x].
// Three rounds of byte interleaving (SSE2 punpck, NEON vzip).
inline void transpose_8x16(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                           ptrdiff_t dst_stride) {
  Bytes16 r[8];
  for (int i = 0; i < 8; ++i) r[i] = load16(src + i * src_stride);
  Bytes16 t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = zip_low(r[i], r[i + 4]);
    t[2 * i + 1] = zip_high(r[i], r[i + 4]);
  }
  Bytes16 u[8];
  for (int i = 0; i < 2; ++i) {
    u[2 * i] = zip_low(t[i], t[i + 4]);
    u[2 * i + 1] = zip_high(t[i], t[i + 4]);
    u[2 * i + 4] = zip_low(t[i + 2], t[i + 6]);
    u[2 * i + 5] = zip_high(t[i + 2], t[i + 6]);
  }
  for (int i = 0; i < 4; ++i) {
    Bytes16 columns01 = zip_low(u[i], u[i + 4]);   // columns 4i and 4i+1
    Bytes16 columns23 = zip_high(u[i], u[i + 4]);  // columns 4i+2 and 4i+3
    store_low8(dst + (4 * i) * dst_stride, columns01);
    store_high8(dst + (4 * i + 1) * dst_stride, columns01);
    store_low8(dst + (4 * i + 2) * dst_stride, columns23);
    store_high8(dst + (4 * i + 3) * dst_stride, columns23);
  }
}

// count bytes down a source column into one destination row.
inline void transpose_column(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, int count) {
  for (int j = 0; j < count; ++j, src += src_stride) dst[j] = *src;
}

// One source row of `width` bytes down a destination column.
inline void transpose_row(const uint8_t* src, uint8_t* dst, ptrdiff_t dst_stride, int width) {
  for (int x = 0; x < width; ++x, dst += dst_stride) *dst = src[x];
}

// dst[x * dst_stride + y] = src[y * src_stride + x] for a width x height source; a
// negative stride walks rows backwards, which turns a transpose into a rotation.
MFX_VECTOR_CLONES
void transpose_plane(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride,
                     int width, int height) {
  int y = 0;
  // Pointers step along instead of row * stride products, which stay in range.
  for (; y + 8 <= height; y += 8, src += 8 * src_stride, dst += 8) {
    const uint8_t* s = src;
    uint8_t* d = dst;
    int x = 0;
    for (; x + 16 <= width; x += 16, s += 16, d += 16 * dst_stride) {
      transpose_8x16(s, src_stride, d, dst_stride);
    }
    for (; x < width; ++x, ++s, d += dst_stride) transpose_column(s, src_stride, d, 8);
  }
  for (; y < height; ++y, src += src_stride, ++dst) transpose_row(src, dst, dst_stride, width);
}

// Turns a width x height plane 90 degrees clockwise into a height-wide plane.
void rotate_plane_90(const uint8_t* src, uint8_t* dst, int width, int height) {
  if (width <= 0 || height <= 0) return;
  transpose_plane(src + static_cast<ptrdiff_t>(height - 1) * width, -static_cast<ptrdiff_t>(width),
                  dst, height, width, height);
}

// Turns a width x height plane 270 degrees clockwise into a height-wide plane.
void rotate_plane_270(const uint8_t* src, uint8_t* dst, int width, int height) {
  if (width <= 0 || height <= 0) return;
  transpose_plane(src, width, dst + static_cast<ptrdiff_t>(width - 1) * height,
                  -static_cast<ptrdiff_t>(height), width, height);
}

// dst[x] = src[n - 1 - x].
void reverse_row(const uint8_t* src, uint8_t* dst, int n) {
  int x = 0;
  for (; x + 16 <= n; x += 16) store16(dst + x, reversed(load16(src + n - 16 - x)));
  for (; x < n; ++x) dst[x] = src[n - 1 - x];
}

MFX_VECTOR_CLONES
void rotate_plane_180(const uint8_t* src, uint8_t* dst, int width, int height) {
  for (int r = 0; r < height; ++r) {
    reverse_row(src + static_cast<ptrdiff_t>(height - 1 - r) * width,
                dst + static_cast<ptrdiff_t>(r) * width, width);
  }
}

// Reverses a row in place; the same bytes as swapping pairs from both ends inwards.
void mirror_row(uint8_t* row, int n) {
  int left = 0;
  int right = n;  // [left, right) not yet swapped
  while (right - left >= 32) {
    Bytes16 head = load16(row + left);
    Bytes16 tail = load16(row + right - 16);
    store16(row + left, reversed(tail));
    store16(row + right - 16, reversed(head));
    left += 16;
    right -= 16;
  }
  while (right - left >= 2) {
    std::swap(row[left], row[right - 1]);
    ++left;
    --right;
  }
}

MFX_VECTOR_CLONES
void mirror_plane(uint8_t* plane, int width, int height) {
  for (int r = 0; r < height; ++r) mirror_row(plane + static_cast<ptrdiff_t>(r) * width, width);
}

// (256*Y + k*c) >> 8 == Y + ((k*c) >> 8) because 256*Y is a whole multiple of 256, so
// each chroma term is computed once per chroma pair and added to the luma. All
// intermediate values fit in 16 bits (|term| <= 227, Y + term in -227 ... 480).
inline uint16_t rgb565_pixel(int luma, int red_term, int green_term, int blue_term) {
  int r = std::clamp(luma + red_term, 0, 255);
  int g = std::clamp(luma + green_term, 0, 255);
  int b = std::clamp(luma + blue_term, 0, 255);
  return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

MFX_VECTOR_CLONES
void rgb565_row(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint16_t* out,
                int width) {
  const int pairs = width / 2;
  for (int k = 0; k < pairs; ++k) {
    int16_t u = static_cast<int16_t>(cb[k] - 128);
    int16_t v = static_cast<int16_t>(cr[k] - 128);
    int16_t red_term = static_cast<int16_t>((359 * v) >> 8);
    int16_t green_term = static_cast<int16_t>((-88 * u - 183 * v) >> 8);
    int16_t blue_term = static_cast<int16_t>((454 * u) >> 8);
    out[2 * k] = rgb565_pixel(luma[2 * k], red_term, green_term, blue_term);
    out[2 * k + 1] = rgb565_pixel(luma[2 * k + 1], red_term, green_term, blue_term);
  }
  if (width & 1) {  // last pixel of an odd row takes the chroma pair at index width/2
    int u = cb[pairs] - 128;
    int v = cr[pairs] - 128;
    out[width - 1] =
        rgb565_pixel(luma[width - 1], (359 * v) >> 8, (-88 * u - 183 * v) >> 8, (454 * u) >> 8);
  }
}

// RGB565 image of a w x h frame whose planes lie where their writer put them: luma
// rows w apart, Cb and Cr rows chroma_stride apart.
void planes_to_rgb565(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr,
                      ptrdiff_t chroma_stride, uint16_t* dst, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const ptrdiff_t chroma_row = (y / 2) * chroma_stride;
    rgb565_row(luma + y * static_cast<ptrdiff_t>(w), cb + chroma_row, cr + chroma_row,
               dst + y * static_cast<ptrdiff_t>(w), w);
  }
}

}  // namespace

extern "C" void yuv_rotate_90(uint8_t* dst, const uint8_t* src, int w, int h) {
  const ptrdiff_t luma = static_cast<ptrdiff_t>(w) * h;
  const ptrdiff_t chroma = static_cast<ptrdiff_t>(w / 2) * (h / 2);
  rotate_plane_90(src, dst, w, h);
  rotate_plane_90(src + luma, dst + luma, w / 2, h / 2);
  rotate_plane_90(src + luma + luma / 4, dst + luma + chroma, w / 2, h / 2);
}

extern "C" void yuv_rotate_270(uint8_t* dst, const uint8_t* src, int w, int h) {
  const ptrdiff_t luma = static_cast<ptrdiff_t>(w) * h;
  const ptrdiff_t chroma = static_cast<ptrdiff_t>(w / 2) * (h / 2);
  rotate_plane_270(src, dst, w, h);
  rotate_plane_270(src + luma, dst + luma, w / 2, h / 2);
  rotate_plane_270(src + luma + luma / 4, dst + luma + chroma, w / 2, h / 2);
}

void yuv_rotate_180(uint8_t* dst, const uint8_t* src, int w, int h) {
  const ptrdiff_t luma = static_cast<ptrdiff_t>(w) * h;
  const ptrdiff_t chroma = static_cast<ptrdiff_t>(h / 2) * (w / 2);
  rotate_plane_180(src, dst, w, h);
  rotate_plane_180(src + luma, dst + luma, w / 2, h / 2);
  rotate_plane_180(src + luma + luma / 4, dst + luma + chroma, w / 2, h / 2);
}

extern "C" void mirror(uint8_t* frame, int w, int h) {
  const ptrdiff_t luma = static_cast<ptrdiff_t>(w) * h;
  mirror_plane(frame, w, h);
  mirror_plane(frame + luma, w / 2, h / 2);
  mirror_plane(frame + luma + luma / 4, w / 2, h / 2);
}

extern "C" void YUV420p_to_rgb565(const uint8_t* src, uint16_t* dst, int w, int h) {
  const ptrdiff_t luma = static_cast<ptrdiff_t>(w) * h;
  planes_to_rgb565(src, src + luma, src + luma + luma / 4, w / 2, dst, w, h);
}

namespace mfx::camera {

int64_t scaled_frame_bytes(int screen_w, int screen_h) {
  const int64_t w = screen_w;
  const int64_t h = screen_h;
  return std::max(w * h * 12 / 8, w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
}

void preview_pass(const uint8_t* frame, uint8_t* turned, uint8_t* scaled, uint16_t* rgb,
                  int rotation, bool flip, int screen_w, int screen_h) {
  // Portrait after a quarter turn; 180 keeps the landscape file frame.
  int turned_w = kFrameHeight;
  int turned_h = kFrameWidth;
  switch (rotation) {
    case 90:
      yuv_rotate_90(turned, frame, kFrameWidth, kFrameHeight);
      break;
    case 180:
      yuv_rotate_180(turned, frame, kFrameWidth, kFrameHeight);
      turned_w = kFrameWidth;
      turned_h = kFrameHeight;
      break;
    case 270:
      yuv_rotate_270(turned, frame, kFrameWidth, kFrameHeight);
      break;
    default:
      break;
  }
  if (flip) mirror(turned, turned_w, turned_h);

  const int turned_chroma_stride = (turned_w + 1) / 2;
  const uint8_t* turned_cb = turned + turned_w * turned_h;
  const uint8_t* turned_cr = turned_cb + turned_chroma_stride * ((turned_h + 1) / 2);
  const int scaled_chroma_stride = (screen_w + 1) / 2;
  uint8_t* scaled_cb = scaled + static_cast<ptrdiff_t>(screen_w) * screen_h;
  uint8_t* scaled_cr =
      scaled_cb + static_cast<ptrdiff_t>(scaled_chroma_stride) * ((screen_h + 1) / 2);
  libyuv::I420Scale(turned, turned_w, turned_cb, turned_chroma_stride, turned_cr,
                    turned_chroma_stride, turned_w, turned_h, scaled, screen_w, scaled_cb,
                    scaled_chroma_stride, scaled_cr, scaled_chroma_stride, screen_w, screen_h,
                    libyuv::kFilterLinear);
  // The scaler's own layout, which for odd sizes is not the packed (w/2) x (h/2) one
  // that YUV420p_to_rgb565 reads.
  planes_to_rgb565(scaled, scaled_cb, scaled_cr, scaled_chroma_stride, rgb, screen_w, screen_h);
}

}  // namespace mfx::camera
