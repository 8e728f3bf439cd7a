// RGB565 framebuffer pages to PNG files, for looking at what the preview shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mfx::camera {

// Encodes a width x height RGB565 page (little-endian pixels, rows `row_stride`
// bytes apart) as an 8-bit RGB PNG; each 5/6-bit channel is widened by repeating
// its top bits. Returns an empty string when the page does not fit in `size` bytes.
std::string rgb565_page_to_png(const uint8_t* page, size_t size, int width, int height,
                               size_t row_stride);

}  // namespace mfx::camera
