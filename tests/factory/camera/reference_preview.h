// The whole preview pass from the reference loops and one libyuv scaling call: what
// the screen should show for a camera frame.
#pragma once

#include <libyuv/scale.h>

#include <cstdint>
#include <vector>

#include "reference.h"

namespace ref {

// The 640 x 480 `frame` turned by `rotation` (90, 180, 270; other values leave the
// all-zero turned frame), flipped when `flip` is set, scaled to w x h into the
// scaler's layout (chroma stride (w+1)/2, Cr right after Cb) and converted from there.
inline std::vector<uint16_t> preview_picture(const std::vector<uint8_t>& frame, int rotation,
                                             bool flip, int w, int h) {
  std::vector<uint8_t> turned(640 * 480 * 3 / 2, 0);
  int tw = 480, th = 640;
  if (rotation == 90) rotate_90(turned.data(), frame.data(), 640, 480);
  if (rotation == 270) rotate_270(turned.data(), frame.data(), 640, 480);
  if (rotation == 180) {
    rotate_180(turned.data(), frame.data(), 640, 480);
    tw = 640;
    th = 480;
  }
  if (flip) mirror(turned.data(), tw, th);
  const int chroma_stride = (w + 1) / 2;
  const size_t chroma_bytes = static_cast<size_t>(chroma_stride) * ((h + 1) / 2);
  std::vector<uint8_t> scaled(static_cast<size_t>(w) * h + 2 * chroma_bytes);
  uint8_t* cb = scaled.data() + static_cast<size_t>(w) * h;
  uint8_t* cr = cb + chroma_bytes;
  const uint8_t* tcb = turned.data() + tw * th;
  const uint8_t* tcr = tcb + (tw / 2) * (th / 2);
  libyuv::I420Scale(turned.data(), tw, tcb, tw / 2, tcr, tw / 2, tw, th, scaled.data(), w, cb,
                    chroma_stride, cr, chroma_stride, w, h, libyuv::kFilterLinear);
  std::vector<uint16_t> picture(static_cast<size_t>(w) * h);
  planes_to_rgb565(scaled.data(), cb, cr, chroma_stride, picture.data(), w, h);
  return picture;
}

}  // namespace ref
