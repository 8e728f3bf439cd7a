// Frame sizes of the camera benchmarks and instruction counts: the camera's file
// frame, the handset's screen and the snapshot frame, in pixels.
#pragma once

#include "frame_convert.h"

namespace mfx::bench {

inline constexpr int kFrameW = camera::kFrameWidth;   // 640
inline constexpr int kFrameH = camera::kFrameHeight;  // 480
inline constexpr int kScreenW = 720;
inline constexpr int kScreenH = 1280;
inline constexpr int kSnapW = 1280;
inline constexpr int kSnapH = 960;

}  // namespace mfx::bench
