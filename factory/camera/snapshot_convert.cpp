// NV12 to bottom-up BGR and BMP headers; the conversion works on 32-pixel blocks in
// portable vector types (int16 lanes, truncating divisions by constants, byte shuffles),
// or on ARM on 16-pixel blocks of NEON code (MFX_NEON_KERNELS).
#include "snapshot_convert.h"

#include "vector_clones.h"

#if MFX_NEON_KERNELS
#include <arm_neon.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>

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

// One pixel from its luma sample and the chroma pair at `pair`.
inline void bgr_pixel(uint8_t luma, const uint8_t* pair, uint8_t* out) {
  const int u = pair[0] - 128;
  const int v = pair[1] - 128;
  out[0] = clamp_byte(luma + (177 * u) / 100);
  out[1] = clamp_byte(luma + (34 * u) / -100 + (71 * v) / -100);
  out[2] = clamp_byte(luma + (140 * v) / 100);
}

#if MFX_NEON_KERNELS
// m / 32768 of the coefficients 0.77, 0.40, 0.34, 0.71 (rounded up), lanes 0-3 of one
// register, so the loop keeps them in a single d register.
constexpr int kBlue77 = 0;
constexpr int kRed40 = 1;
constexpr int kGreen34 = 2;
constexpr int kGreen71 = 3;
inline int16x4_t coefficients() { return int16x4_t{25232, 13108, 11142, 23266}; }

// trunc(c * x) for |x| <= 128 and a coefficient c of two decimals, with m / 32768 just
// above c. vqdmulh gives floor(x * m / 32768), which is floor(c * x) for x >= 0: the
// excess stays below 0.004 while c * x has a fraction of at most 0.99. For x < 0 the
// product lies strictly below c * x, so its floor is one under the truncation, and
// the sign bit added back makes it up.
template <int Lane>
inline int16x8_t truncated_product(int16x8_t x, int16x4_t m) {
  const uint16x8_t floor = vreinterpretq_u16_s16(vqdmulhq_lane_s16(x, m, Lane));
  return vreinterpretq_s16_u16(vsraq_n_u16(floor, vreinterpretq_u16_s16(x), 15));
}

// Terms of eight chroma pairs, each lane doubled for the two pixels of its pair: [0]
// serves pixels 0-7, [1] pixels 8-15. 177*u/100 == u + 77*u/100 and 140*v/100 == v +
// 40*v/100 under truncation, because both parts have the sign of u (v).
struct BgrTerms {
  int16x8x2_t blue, green, red;
};

inline BgrTerms bgr_terms(const uint8_t* chroma, int16x4_t m) {
  const uint8x8x2_t pairs = vld2_u8(chroma);  // Cb in val[0], Cr in val[1]
  const uint8x8_t bias = vdup_n_u8(128);
  const int16x8_t u = vreinterpretq_s16_u16(vsubl_u8(pairs.val[0], bias));
  const int16x8_t v = vreinterpretq_s16_u16(vsubl_u8(pairs.val[1], bias));
  const int16x8_t blue = vaddq_s16(u, truncated_product<kBlue77>(u, m));
  const int16x8_t red = vaddq_s16(v, truncated_product<kRed40>(v, m));
  const int16x8_t green =
      vnegq_s16(vaddq_s16(truncated_product<kGreen34>(u, m), truncated_product<kGreen71>(v, m)));
  return {vzipq_s16(blue, blue), vzipq_s16(green, green), vzipq_s16(red, red)};
}

// luma + term clamped to 0..255 for eight pixels.
inline uint8x8_t add_clamped(int16x8_t term, uint8x8_t luma) {
  return vqmovun_s16(vreinterpretq_s16_u16(vaddw_u8(vreinterpretq_u16_s16(term), luma)));
}

// Sixteen pixels, stored interleaved by vst3 eight at a time.
inline void bgr_16(const uint8_t* luma, const BgrTerms& t, uint8_t* out) {
  const uint8x16_t y = vld1q_u8(luma);
  const uint8x8_t low = vget_low_u8(y);
  const uint8x8_t high = vget_high_u8(y);
  // Named first: clang's vst3 is a macro, whose arguments cannot hold braced lists.
  const uint8x8x3_t first = {{add_clamped(t.blue.val[0], low), add_clamped(t.green.val[0], low),
                              add_clamped(t.red.val[0], low)}};
  const uint8x8x3_t second = {{add_clamped(t.blue.val[1], high), add_clamped(t.green.val[1], high),
                               add_clamped(t.red.val[1], high)}};
  vst3_u8(out, first);
  vst3_u8(out + 24, second);
}

// Two luma rows sharing one chroma row (a lone last row passes itself twice). The
// odd last column's pair starts at byte w-1 of the chroma row.
void bgr_rows(const uint8_t* luma0, const uint8_t* luma1, const uint8_t* chroma, uint8_t* out0,
              uint8_t* out1, int w) {
  const int16x4_t m = coefficients();
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    const BgrTerms t = bgr_terms(chroma + x, m);
    bgr_16(luma0 + x, t, out0 + 3 * x);
    bgr_16(luma1 + x, t, out1 + 3 * x);
  }
  for (; x < w; ++x) {
    const uint8_t* pair = chroma + (x & ~1);
    bgr_pixel(luma0[x], pair, out0 + 3 * x);
    bgr_pixel(luma1[x], pair, out1 + 3 * x);
  }
}
#else
using u8x16 = uint8_t __attribute__((vector_size(16)));
using u8x32 = uint8_t __attribute__((vector_size(32)));
using u16x16 = uint16_t __attribute__((vector_size(32)));
using i16x16 = int16_t __attribute__((vector_size(32)));

// Luma and chroma pairs are read as 16-bit lanes: the even byte is the low one.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian lanes expected");

// 32-byte vectors travel by reference: by value they would change the ABI between the
// AVX2 and the plain copies of the loop.
template <typename V>
inline void load(V& v, const uint8_t* p) {
  std::memcpy(&v, p, sizeof v);
}

constexpr int kBlockPairs = 16;

// Colour terms of sixteen chroma pairs. |177*u| <= 22,656, so the products and the
// truncating divisions by 100 are exact in int16 lanes. The divisions sit in a loop:
// the vectoriser turns them into high-half multiplies (pmulhw, vmull.s16), while the
// `/` operator on a vector type is split into scalar divisions on NEON.
struct Terms {
  i16x16 blue, green, red;
};

inline void chroma_terms(const uint8_t* chroma, Terms& t) {
  u16x16 pairs;
  load(pairs, chroma);  // little-endian: Cb in the low byte
  int16_t u[kBlockPairs];
  int16_t v[kBlockPairs];
  const i16x16 u_lanes = reinterpret_cast<i16x16>(pairs & 0xff) - 128;
  const i16x16 v_lanes = reinterpret_cast<i16x16>(pairs >> 8) - 128;
  std::memcpy(u, &u_lanes, sizeof u);
  std::memcpy(v, &v_lanes, sizeof v);
  int16_t blue[kBlockPairs];
  int16_t green[kBlockPairs];
  int16_t red[kBlockPairs];
  for (int k = 0; k < kBlockPairs; ++k) {
    blue[k] = static_cast<int16_t>(static_cast<int16_t>(177 * u[k]) / 100);
    green[k] = static_cast<int16_t>(static_cast<int16_t>(34 * u[k]) / -100 +
                                    static_cast<int16_t>(71 * v[k]) / -100);
    red[k] = static_cast<int16_t>(static_cast<int16_t>(140 * v[k]) / 100);
  }
  std::memcpy(&t.blue, blue, sizeof blue);
  std::memcpy(&t.green, green, sizeof green);
  std::memcpy(&t.red, red, sizeof red);
}

// Y + term clamped to 0..255 for the even (low byte) and odd (high byte) pixels of
// sixteen luma pairs, packed back into 32 bytes. The sums lie in -227..481.
inline void add_clamped(const i16x16& even_luma, const i16x16& odd_luma, const i16x16& term,
                        u8x32& out) {
  const i16x16 zero = {};
  const i16x16 top = zero + 255;
  i16x16 even = even_luma + term;
  i16x16 odd = odd_luma + term;
  even = even < zero ? zero : even;
  even = even > top ? top : even;
  odd = odd < zero ? zero : odd;
  odd = odd > top ? top : odd;
  out = reinterpret_cast<u8x32>(reinterpret_cast<u16x16>(even) |
                                (reinterpret_cast<u16x16>(odd) << 8));
}

// Byte k of 48 interleaved bytes comes from plane k % 3, pixel k / 3. Each 16-byte part
// is two two-input shuffles over 16-byte halves (pshufb / vtbl): blue and green into
// place first, then red into the gaps.
constexpr int blue_green_lane(int k) { return k % 3 == 0 ? k / 3 : k % 3 == 1 ? 16 + k / 3 : 0; }
constexpr int red_lane(int k, int base) { return k % 3 == 2 ? 16 + k / 3 : k - base; }

template <int Base, size_t... K>
inline u8x16 interleaved_part(u8x16 blue, u8x16 green, u8x16 red, std::index_sequence<K...>) {
  const u8x16 blue_green = __builtin_shufflevector(blue, green, blue_green_lane(Base + K)...);
  return __builtin_shufflevector(blue_green, red, red_lane(Base + K, Base)...);
}

// The low (which = 0) or high 16 bytes of a 32-byte vector.
inline u8x16 half(const u8x32& v, int which) {
  u8x16 part;
  std::memcpy(&part, reinterpret_cast<const uint8_t*>(&v) + 16 * which, sizeof part);
  return part;
}

inline void store_bgr(uint8_t* out, u8x16 blue, u8x16 green, u8x16 red) {
  constexpr std::make_index_sequence<16> lanes;
  const u8x16 parts[3] = {interleaved_part<0>(blue, green, red, lanes),
                          interleaved_part<16>(blue, green, red, lanes),
                          interleaved_part<32>(blue, green, red, lanes)};
  std::memcpy(out, parts, sizeof parts);
}

constexpr int kBlockPixels = 2 * kBlockPairs;

// 32 pixels of one luma row with the terms of their sixteen chroma pairs.
inline void bgr_block(const uint8_t* luma, const Terms& t, uint8_t* out) {
  u16x16 y;
  load(y, luma);
  const i16x16 even = reinterpret_cast<i16x16>(y & 0xff);
  const i16x16 odd = reinterpret_cast<i16x16>(y >> 8);
  u8x32 blue, green, red;
  add_clamped(even, odd, t.blue, blue);
  add_clamped(even, odd, t.green, green);
  add_clamped(even, odd, t.red, red);
  store_bgr(out, half(blue, 0), half(green, 0), half(red, 0));
  store_bgr(out + 48, half(blue, 1), half(green, 1), half(red, 1));
}

// Two luma rows sharing one chroma row (a lone last row passes itself twice). The
// odd last column's pair starts at byte w-1 of the chroma row.
MFX_VECTOR_CLONES
void bgr_rows(const uint8_t* luma0, const uint8_t* luma1, const uint8_t* chroma, uint8_t* out0,
              uint8_t* out1, int w) {
  int x = 0;
  for (; x + kBlockPixels <= w; x += kBlockPixels) {
    Terms t;
    chroma_terms(chroma + x, t);
    bgr_block(luma0 + x, t, out0 + 3 * x);
    bgr_block(luma1 + x, t, out1 + 3 * x);
  }
  for (; x < w; ++x) {
    const uint8_t* pair = chroma + (x & ~1);
    bgr_pixel(luma0[x], pair, out0 + 3 * x);
    bgr_pixel(luma1[x], pair, out1 + 3 * x);
  }
}
#endif

}  // namespace

void convert_nv12_to_bgr(int w, int h, const uint8_t* src, uint8_t* dst) {
  const ptrdiff_t width = w;
  const uint8_t* chroma = src + width * h;
  for (int i = 0; i < h; i += 2) {
    const int next = i + 1 < h ? i + 1 : i;
    bgr_rows(src + i * width, src + next * width, chroma + (i / 2) * width,
             dst + 3 * (h - 1 - i) * width, dst + 3 * (h - 1 - next) * width, w);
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
