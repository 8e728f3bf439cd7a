// Plain loops written straight from the frame formulas: the yardstick for the fast
// routines and for the pictures the programs produce.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ref {

// I420 plane offsets of a w x h frame.
inline size_t cb_offset(int w, int h) { return static_cast<size_t>(w) * h; }
inline size_t cr_offset(int w, int h) {
  return static_cast<size_t>(w) * h + static_cast<size_t>(w) * h / 4;
}
// Bytes a routine reads from or writes to a w x h frame.
inline size_t frame_bytes(int w, int h) {
  return cr_offset(w, h) + static_cast<size_t>(w / 2) * (h / 2);
}
// Bytes of a turned frame (planes packed at (W/2)*(H/2) apart).
inline size_t turned_bytes(int w, int h) {
  return static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2);
}

inline void rotate_90(uint8_t* d, const uint8_t* s, int w, int h) {
  for (int i = 0; i < w; ++i)
    for (int k = 0; k < h; ++k) d[i * h + k] = s[(h - 1 - k) * w + i];
  const int cw = w / 2, ch = h / 2;
  const size_t out_cb = static_cast<size_t>(w) * h, out_cr = out_cb + static_cast<size_t>(cw) * ch;
  for (int i = 0; i < cw; ++i)
    for (int k = 0; k < ch; ++k) {
      d[out_cb + i * ch + k] = s[cb_offset(w, h) + (ch - 1 - k) * cw + i];
      d[out_cr + i * ch + k] = s[cr_offset(w, h) + (ch - 1 - k) * cw + i];
    }
}

inline void rotate_270(uint8_t* d, const uint8_t* s, int w, int h) {
  for (int i = 0; i < w; ++i)
    for (int k = 0; k < h; ++k) d[i * h + k] = s[k * w + (w - 1 - i)];
  const int cw = w / 2, ch = h / 2;
  const size_t out_cb = static_cast<size_t>(w) * h, out_cr = out_cb + static_cast<size_t>(cw) * ch;
  for (int i = 0; i < cw; ++i)
    for (int k = 0; k < ch; ++k) {
      d[out_cb + i * ch + k] = s[cb_offset(w, h) + k * cw + (cw - 1 - i)];
      d[out_cr + i * ch + k] = s[cr_offset(w, h) + k * cw + (cw - 1 - i)];
    }
}

inline void rotate_180(uint8_t* d, const uint8_t* s, int w, int h) {
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) d[r * w + c] = s[(h - 1 - r) * w + (w - 1 - c)];
  const int cw = w / 2, ch = h / 2;
  const size_t out_cb = static_cast<size_t>(w) * h, out_cr = out_cb + static_cast<size_t>(ch) * cw;
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) {
      d[out_cb + r * cw + c] = s[cb_offset(w, h) + (ch - 1 - r) * cw + (cw - 1 - c)];
      d[out_cr + r * cw + c] = s[cr_offset(w, h) + (ch - 1 - r) * cw + (cw - 1 - c)];
    }
}

inline void mirror_rows(uint8_t* plane, int w, int h) {
  for (int r = 0; r < h; ++r)
    for (int a = 0, b = w - 1; a < b; ++a, --b) std::swap(plane[r * w + a], plane[r * w + b]);
}

inline void mirror(uint8_t* f, int w, int h) {
  mirror_rows(f, w, h);
  mirror_rows(f + cb_offset(w, h), w / 2, h / 2);
  mirror_rows(f + cr_offset(w, h), w / 2, h / 2);
}

inline int clamp255(int value) { return std::min(255, std::max(0, value)); }

// Arithmetic right shift written as a floor division, independent of >> on negatives.
inline int floor_div256(int value) { return value >= 0 ? value / 256 : -((-value + 255) / 256); }

inline uint16_t rgb565(int y, int cb, int cr) {
  const int u = cb - 128, v = cr - 128, l = 256 * y;
  const int r = clamp255(floor_div256(l + 359 * v));
  const int g = clamp255(floor_div256(l - 88 * u - 183 * v));
  const int b = clamp255(floor_div256(l + 454 * u));
  return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

// Largest byte index YUV420p_to_rgb565 reads, plus one.
inline size_t rgb565_source_bytes(int w, int h) {
  return cr_offset(w, h) + static_cast<size_t>((h - 1) / 2) * (w / 2) + (w - 1) / 2 + 1;
}

inline void to_rgb565(const uint8_t* s, uint16_t* p, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t chroma = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
      p[y * w + x] = rgb565(s[y * w + x], s[cb_offset(w, h) + chroma], s[cr_offset(w, h) + chroma]);
    }
}

// RGB565 image of planes where their writer put them: luma rows w apart, Cb and Cr
// rows chroma_stride apart (the scaler's (w+1)/2 for the preview).
inline void planes_to_rgb565(const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                             int chroma_stride, uint16_t* p, int w, int h) {
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const size_t chroma = static_cast<size_t>(r / 2) * chroma_stride + x / 2;
      p[r * w + x] = rgb565(y[r * w + x], cb[chroma], cr[chroma]);
    }
}

struct Bgr {
  uint8_t b, g, r;
};

inline Bgr bgr(int y, int cb, int cr) {
  const int u = cb - 128, v = cr - 128;
  return {static_cast<uint8_t>(clamp255(y + (177 * u) / 100)),
          static_cast<uint8_t>(clamp255(y + (34 * u) / (-100) + (71 * v) / (-100))),
          static_cast<uint8_t>(clamp255(y + (140 * v) / 100))};
}

// Largest byte index convert_nv12_to_bgr reads, plus one.
inline size_t nv12_source_bytes(int w, int h) {
  return static_cast<size_t>(w) * h + static_cast<size_t>((h - 1) / 2) * w + ((w - 1) & ~1) + 2;
}

inline void nv12_to_bgr(int w, int h, const uint8_t* s, uint8_t* d) {
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      const size_t pair = static_cast<size_t>(w) * h + static_cast<size_t>(i / 2) * w + (j & ~1);
      const Bgr px = bgr(s[i * w + j], s[pair], s[pair + 1]);
      uint8_t* out = d + 3 * (static_cast<size_t>(h - 1 - i) * w + j);
      out[0] = px.b;
      out[1] = px.g;
      out[2] = px.r;
    }
}

}  // namespace ref
