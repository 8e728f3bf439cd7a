// Turning, flipping and RGB565 conversion of I420 frames. The portable loops are
// written for the compiler's vectoriser: GCC's generic vectors and plain int16
// arithmetic map to SSE2/AVX2 on the host. On ARM the NEON loops (MFX_NEON_KERNELS)
// replace the 8x16 transpose, the row reversals and the RGB565 rows.
#include "frame_convert.h"

#include "vector_clones.h"

#include <libyuv/scale.h>

#if MFX_NEON_KERNELS
#include <arm_neon.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

#if !MFX_NEON_KERNELS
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
#endif

#if MFX_NEON_KERNELS
// vtrn of two rows on bytes, halfwords and words, typed for the next round.
inline uint16x8x2_t trn8(uint8x16_t a, uint8x16_t b) {
  const uint8x16x2_t t = vtrnq_u8(a, b);
  return {{vreinterpretq_u16_u8(t.val[0]), vreinterpretq_u16_u8(t.val[1])}};
}
inline uint32x4x2_t trn16(uint16x8_t a, uint16x8_t b) {
  const uint16x8x2_t t = vtrnq_u16(a, b);
  return {{vreinterpretq_u32_u16(t.val[0]), vreinterpretq_u32_u16(t.val[1])}};
}
inline uint8x16x2_t trn32(uint32x4_t a, uint32x4_t b) {
  const uint32x4x2_t t = vtrnq_u32(a, b);
  return {{vreinterpretq_u8_u32(t.val[0]), vreinterpretq_u8_u32(t.val[1])}};
}
// Loads 16 bytes and steps to the next row (vld1 with a post-increment).
inline uint8x16_t load_row(const uint8_t*& p, ptrdiff_t stride) {
  const uint8x16_t row = vld1q_u8(p);
  p += stride;
  return row;
}
// Stores 8 bytes and steps to the next row (vst1 with a post-increment).
inline void store_row(uint8_t*& p, ptrdiff_t stride, uint8x8_t row) {
  vst1_u8(p, row);
  p += stride;
}

// 8 rows of 16 bytes to 16 rows of 8 bytes: dst[x * dst_stride + y] = src[y * src_stride + x].
// vtrn on bytes, halfwords and words leaves column i in the low half of row i and
// column 8 + i in its high half (two 8x8 transposes side by side). Named values rather
// than arrays: clang keeps arrays of vectors on the stack.
inline void transpose_8x16(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                           ptrdiff_t dst_stride) {
  const uint8x16_t r0 = load_row(src, src_stride);
  const uint8x16_t r1 = load_row(src, src_stride);
  const uint8x16_t r2 = load_row(src, src_stride);
  const uint8x16_t r3 = load_row(src, src_stride);
  const uint8x16_t r4 = load_row(src, src_stride);
  const uint8x16_t r5 = load_row(src, src_stride);
  const uint8x16_t r6 = load_row(src, src_stride);
  const uint8x16_t r7 = load_row(src, src_stride);
  const uint16x8x2_t b01 = trn8(r0, r1);
  const uint16x8x2_t b23 = trn8(r2, r3);
  const uint16x8x2_t b45 = trn8(r4, r5);
  const uint16x8x2_t b67 = trn8(r6, r7);
  const uint32x4x2_t h02 = trn16(b01.val[0], b23.val[0]);
  const uint32x4x2_t h13 = trn16(b01.val[1], b23.val[1]);
  const uint32x4x2_t h46 = trn16(b45.val[0], b67.val[0]);
  const uint32x4x2_t h57 = trn16(b45.val[1], b67.val[1]);
  const uint8x16x2_t c04 = trn32(h02.val[0], h46.val[0]);
  const uint8x16x2_t c15 = trn32(h13.val[0], h57.val[0]);
  const uint8x16x2_t c26 = trn32(h02.val[1], h46.val[1]);
  const uint8x16x2_t c37 = trn32(h13.val[1], h57.val[1]);
  // Rows 0-7 from the low halves, rows 8-15 from the high halves, down one pointer.
  store_row(dst, dst_stride, vget_low_u8(c04.val[0]));
  store_row(dst, dst_stride, vget_low_u8(c15.val[0]));
  store_row(dst, dst_stride, vget_low_u8(c26.val[0]));
  store_row(dst, dst_stride, vget_low_u8(c37.val[0]));
  store_row(dst, dst_stride, vget_low_u8(c04.val[1]));
  store_row(dst, dst_stride, vget_low_u8(c15.val[1]));
  store_row(dst, dst_stride, vget_low_u8(c26.val[1]));
  store_row(dst, dst_stride, vget_low_u8(c37.val[1]));
  store_row(dst, dst_stride, vget_high_u8(c04.val[0]));
  store_row(dst, dst_stride, vget_high_u8(c15.val[0]));
  store_row(dst, dst_stride, vget_high_u8(c26.val[0]));
  store_row(dst, dst_stride, vget_high_u8(c37.val[0]));
  store_row(dst, dst_stride, vget_high_u8(c04.val[1]));
  store_row(dst, dst_stride, vget_high_u8(c15.val[1]));
  store_row(dst, dst_stride, vget_high_u8(c26.val[1]));
  store_row(dst, dst_stride, vget_high_u8(c37.val[1]));
}
#else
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
#endif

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

#if MFX_NEON_KERNELS
// 16 bytes in reverse order: vrev64 reverses each half, the halves swap on the store.
inline void store_reversed16(uint8_t* p, uint8x16_t v) {
  v = vrev64q_u8(v);
  vst1q_u8(p, vcombine_u8(vget_high_u8(v), vget_low_u8(v)));
}

// 32 bytes loaded with vld4 (lane j holds the bytes at 4k + j) come out reversed from
// vst4 when the lanes are stored in the opposite order, each reversed.
inline uint8x8x4_t reversed32(uint8x8x4_t v) {
  return {{vrev64_u8(v.val[3]), vrev64_u8(v.val[2]), vrev64_u8(v.val[1]), vrev64_u8(v.val[0])}};
}

// dst[i] = src[n - 1 - i]; a 180-degree turn of a whole plane.
void reverse_bytes(const uint8_t* src, uint8_t* dst, ptrdiff_t n) {
  if (n < 32) {
    for (ptrdiff_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
    return;
  }
  const uint8_t* s = src + n;
  uint8_t* d = dst;
  for (ptrdiff_t blocks = n / 32; blocks > 0; --blocks, d += 32) {
    s -= 32;
    vst4_u8(d, reversed32(vld4_u8(s)));
  }
  // The last 0-31 bytes: the final 32 again, overlapping what is written.
  vst4_u8(dst + n - 32, reversed32(vld4_u8(src)));
}
#else
// dst[x] = src[n - 1 - x].
void reverse_row(const uint8_t* src, uint8_t* dst, int n) {
  int x = 0;
  for (; x + 16 <= n; x += 16) store16(dst + x, reversed(load16(src + n - 16 - x)));
  for (; x < n; ++x) dst[x] = src[n - 1 - x];
}
#endif

#if MFX_NEON_KERNELS
// Rows w apart with no gaps: the turned plane is the plane's bytes in reverse order.
void rotate_plane_180(const uint8_t* src, uint8_t* dst, int width, int height) {
  if (width <= 0 || height <= 0) return;
  reverse_bytes(src, dst, static_cast<ptrdiff_t>(width) * height);
}
#else
MFX_VECTOR_CLONES
void rotate_plane_180(const uint8_t* src, uint8_t* dst, int width, int height) {
  for (int r = 0; r < height; ++r) {
    reverse_row(src + static_cast<ptrdiff_t>(height - 1 - r) * width,
                dst + static_cast<ptrdiff_t>(r) * width, width);
  }
}
#endif

// Reverses a row in place; the same bytes as swapping pairs from both ends inwards.
void mirror_row(uint8_t* row, int n) {
  int left = 0;
  int right = n;  // [left, right) not yet swapped
#if MFX_NEON_KERNELS
  while (right - left >= 64) {
    const uint8x8x4_t head = vld4_u8(row + left);
    const uint8x8x4_t tail = vld4_u8(row + right - 32);
    vst4_u8(row + left, reversed32(tail));
    vst4_u8(row + right - 32, reversed32(head));
    left += 32;
    right -= 32;
  }
  // 16 to 63 bytes left: both ends are loaded before either is stored, so the two
  // reversed blocks may overlap in the middle, where they agree.
  if (right - left >= 32) {
    const uint8x8x4_t head = vld4_u8(row + left);
    const uint8x8x4_t tail = vld4_u8(row + right - 32);
    vst4_u8(row + left, reversed32(tail));
    vst4_u8(row + right - 32, reversed32(head));
    return;
  }
  if (right - left >= 16) {
    const uint8x16_t head = vld1q_u8(row + left);
    const uint8x16_t tail = vld1q_u8(row + right - 16);
    store_reversed16(row + left, tail);
    store_reversed16(row + right - 16, head);
    return;
  }
#else
  while (right - left >= 32) {
    Bytes16 head = load16(row + left);
    Bytes16 tail = load16(row + right - 16);
    store16(row + left, reversed(tail));
    store16(row + right - 16, reversed(head));
    left += 16;
    right -= 16;
  }
#endif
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

#if MFX_NEON_KERNELS
// The colour terms of eight chroma pairs, each lane doubled for the two pixels of its
// pair: [0] serves pixels 0-7, [1] pixels 8-15.
struct Rgb565Terms {
  int16x8x2_t red, green, blue;
};

// The multipliers of the terms, lanes 0-3 of one register, so the loop keeps them in a
// single d register.
constexpr int kRed103 = 0;
constexpr int kBlue198 = 1;
constexpr int kGreen73 = 2;
constexpr int kGreen88 = 3;
inline int16x4_t rgb565_multipliers() { return int16x4_t{103 * 128, 198 * 128, 73, 88}; }

// The same terms as rgb565_row in int16 lanes. 359 = 256 + 103 and 454 = 256 + 198, so
// (359*v) >> 8 == v + ((103*v) >> 8), and vqdmulh by 128*k gives (k*v) >> 8 exactly;
// (-88*u - 183*v) >> 8 == ((73*v - 88*u) >> 8) - v with |73*v - 88*u| <= 20,608.
inline Rgb565Terms rgb565_terms(const uint8_t* cb, const uint8_t* cr, int16x4_t k) {
  const uint8x8_t bias = vdup_n_u8(128);
  const int16x8_t u = vreinterpretq_s16_u16(vsubl_u8(vld1_u8(cb), bias));
  const int16x8_t v = vreinterpretq_s16_u16(vsubl_u8(vld1_u8(cr), bias));
  const int16x8_t red = vaddq_s16(v, vqdmulhq_lane_s16(v, k, kRed103));
  const int16x8_t green =
      vsubq_s16(vshrq_n_s16(vmlsq_lane_s16(vmulq_lane_s16(v, k, kGreen73), u, k, kGreen88), 8), v);
  const int16x8_t blue = vaddq_s16(u, vqdmulhq_lane_s16(u, k, kBlue198));
  return {vzipq_s16(red, red), vzipq_s16(green, green), vzipq_s16(blue, blue)};
}

// luma + term clamped to 0..255, in the top byte of each lane. Sums of 256 and more
// saturate to 0xFFFF, whose top bits are those of 255.
inline uint16x8_t channel_high(uint8x8_t luma, int16x8_t term) {
  return vqshluq_n_s16(vreinterpretq_s16_u16(vaddw_u8(vreinterpretq_u16_s16(term), luma)), 8);
}

inline uint16x8_t rgb565_8(uint8x8_t luma, int16x8_t red, int16x8_t green, int16x8_t blue) {
  const uint16x8_t red_green = vsriq_n_u16(channel_high(luma, red), channel_high(luma, green), 5);
  return vsriq_n_u16(red_green, channel_high(luma, blue), 11);
}

inline void rgb565_16(const uint8_t* luma, const Rgb565Terms& t, uint16_t* out) {
  const uint8x16_t y = vld1q_u8(luma);
  vst1q_u16(out, rgb565_8(vget_low_u8(y), t.red.val[0], t.green.val[0], t.blue.val[0]));
  vst1q_u16(out + 8, rgb565_8(vget_high_u8(y), t.red.val[1], t.green.val[1], t.blue.val[1]));
}

// Two luma rows sharing one chroma row (a lone last row passes itself twice).
void rgb565_rows(const uint8_t* luma0, const uint8_t* luma1, const uint8_t* cb, const uint8_t* cr,
                 uint16_t* out0, uint16_t* out1, int width) {
  const int16x4_t k = rgb565_multipliers();
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const Rgb565Terms t = rgb565_terms(cb + x / 2, cr + x / 2, k);
    rgb565_16(luma0 + x, t, out0 + x);
    rgb565_16(luma1 + x, t, out1 + x);
  }
  if (x < width) {
    rgb565_row(luma0 + x, cb + x / 2, cr + x / 2, out0 + x, width - x);
    rgb565_row(luma1 + x, cb + x / 2, cr + x / 2, out1 + x, width - x);
  }
}

// RGB565 image of a w x h frame whose planes lie where their writer put them: luma
// rows w apart, Cb and Cr rows chroma_stride apart.
void planes_to_rgb565(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr,
                      ptrdiff_t chroma_stride, uint16_t* dst, int w, int h) {
  const ptrdiff_t width = w;
  for (int y = 0; y < h; y += 2) {
    const int next = y + 1 < h ? y + 1 : y;
    const ptrdiff_t chroma_row = (y / 2) * chroma_stride;
    rgb565_rows(luma + y * width, luma + next * width, cb + chroma_row, cr + chroma_row,
                dst + y * width, dst + next * width, w);
  }
}
#else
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
#endif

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
