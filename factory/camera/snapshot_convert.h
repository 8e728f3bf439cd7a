// NV12 to bottom-up BGR conversion and the 24-bit BMP headers of the snapshot test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mfx::camera {

inline constexpr int kBmpFileHeaderBytes = 14;
inline constexpr int kBmpInfoHeaderBytes = 40;

// Row stride of a 24-bit BMP of width w: 3*w bytes brought up to a multiple of 4.
int bmp_row_stride(int w);

// Frame buffer bytes for a w x h NV12 frame: width up to a multiple of 16, height up
// to an even number, chroma rows brought up to an even count (also the read size).
int64_t nv12_buffer_bytes(int w, int h);

}  // namespace mfx::camera

// Converts the w x h NV12 frame at `src` into w*h BGR pixels at `dst`, bottom row
// first (full-range luma, truncating integer coefficients 1.40, 0.34, 0.71, 1.77).
void convert_nv12_to_bgr(int w, int h, const uint8_t* src, uint8_t* dst);

// "BM", file size h*S + 54, pixel data at 54 (little-endian).
void fill_bmp_file_header(uint8_t header[mfx::camera::kBmpFileHeaderBytes], int w, int h);
// 40-byte info header: w x h, one plane, 24 bits, no compression, image size w*h*3.
void fill_bmp_info_header(uint8_t header[mfx::camera::kBmpInfoHeaderBytes], int w, int h);
