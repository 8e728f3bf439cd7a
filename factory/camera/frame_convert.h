/* Turning, flipping and RGB565 conversion of planar YUV 4:2:0 (I420) frames for the
 * camera preview, plus one whole preview pass. */
#pragma once

#include <stdint.h>

#define MFX_CAMERA_EXPORT __attribute__((visibility("default")))
#define MFX_CAMERA_INTERNAL __attribute__((visibility("hidden")))

#ifdef __cplusplus
extern "C" {
#endif

/* I420 frame of w x h: luma w*h, then Cb and Cr of (w/2) x (h/2) each. Source and
 * destination must not overlap; the buffers are not checked. */

/* Writes `src` turned 90 degrees clockwise: an h-wide, w-tall frame. */
MFX_CAMERA_EXPORT void yuv_rotate_90(uint8_t* dst, const uint8_t* src, int w, int h);
/* Writes `src` turned 270 degrees clockwise: an h-wide, w-tall frame. */
MFX_CAMERA_EXPORT void yuv_rotate_270(uint8_t* dst, const uint8_t* src, int w, int h);
/* Flips the frame left-right in place. */
MFX_CAMERA_EXPORT void mirror(uint8_t* frame, int w, int h);
/* Writes the RGB565 image (w*h pixels, rows w apart) of the frame. Full-range
 * luma, 8-bit fixed-point coefficients 1.402, 0.344, 0.714, 1.772. */
MFX_CAMERA_EXPORT void YUV420p_to_rgb565(const uint8_t* src, uint16_t* dst, int w, int h);

#ifdef __cplusplus
}

/* Writes `src` turned 180 degrees: a w-wide, h-tall frame. Not exported. */
MFX_CAMERA_INTERNAL void yuv_rotate_180(uint8_t* dst, const uint8_t* src, int w, int h);

namespace mfx::camera {

/* Size of the file frame the preview shows. */
inline constexpr int kFrameWidth = 640;
inline constexpr int kFrameHeight = 480;
inline constexpr int kFrameBytes = kFrameWidth * kFrameHeight * 12 / 8;  // 460,800

/* Bytes of the screen-sized planar frame: at least w*h*12/8, and room for the
 * scaler's layout (chroma stride (w+1)/2, (h+1)/2 chroma rows), which is larger
 * for odd screen sizes. */
MFX_CAMERA_INTERNAL int64_t scaled_frame_bytes(int screen_w, int screen_h);

/* One preview pass: turn `frame` (640 x 480) by `rotation` degrees into `turned`
 * (90/270: 480 x 640; 180: 640 x 480; other values leave `turned` as it is), flip
 * it left-right when `flip` is set, scale it to screen_w x screen_h into `scaled`
 * (scaled_frame_bytes; chroma stride (w+1)/2, Cr right after Cb) with libyuv's
 * linear filter and convert it, read in that same layout, to RGB565 in `rgb`. A
 * 180-degree frame is flipped and scaled as the 640 x 480 frame it is. */
MFX_CAMERA_INTERNAL void preview_pass(const uint8_t* frame, uint8_t* turned, uint8_t* scaled,
                                      uint16_t* rgb, int rotation, bool flip, int screen_w,
                                      int screen_h);
}  // namespace mfx::camera
#endif
