// ARM instructions per frame of the camera image steps: the own routines, plain
// per-pixel loops of the same steps and a memcpy of the bytes each step writes, each
// counted once after one uncounted warm-up. Exits 1 when a plain loop's bytes differ
// from the own routine's, so every counted pair did the same work.
#include <libyuv/scale.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "count_markers.h"
#include "frame_convert.h"
#include "frame_sizes.h"
#include "snapshot_convert.h"
#include "tool_cli.h"

namespace {

// Instructions per frame of libyuv 1857's NEON kernels (-O2 -mthumb -mfpu=neon) under
// the same counting; the preview pass with libyuv's NEON scaler.
constexpr unsigned long kAnchorTurn90 = 276013;
// Each anchor is printed as the fourth field of the step's "own" region line, and the table
// divides the own count by it; the plain and memcpy regions of a step carry 0.
constexpr unsigned long kAnchorTurn180 = 161222;
constexpr unsigned long kAnchorMirror = 188335;
constexpr unsigned long kAnchorRgb565 = 3730009;
constexpr unsigned long kAnchorNv12ToBgr = 4173215;
constexpr unsigned long kAnchorPreview = 9393596;

using namespace mfx::bench;

// Fills the bytes from a linear congruential sequence and keeps the top byte of each state, since
// the low bits of such a sequence repeat with short periods. A fixed seed gives the same bytes on
// every run, so the own and plain runs see identical input, and each step takes different data
// through its own seed.
std::vector<uint8_t> noise(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return bytes;
}

// Plain per-pixel loops, written the way the formulas read, compiled like the library.

void plain_turn_90(const uint8_t* src, uint8_t* dst, int w, int h) {
  // Writes the w-by-h plane as w rows of h bytes. Destination row x is source column x read from
  // the bottom row up, so dst[0] is the first byte of the source's last row.
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) dst[x * h + y] = src[(h - 1 - y) * w + x];
}

// Destination row x is source column w-1-x, read from the top down; for w=4, h=2, dst[0] is src[3]
// and dst[1] is src[7].
void plain_turn_270(const uint8_t* src, uint8_t* dst, int w, int h) {
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) dst[x * h + y] = src[y * w + (w - 1 - x)];
}

// Keeps the w-by-h shape and takes byte (x, y) from (w-1-x, h-1-y), which makes dst[i] equal to
// src[w*h-1-i]: the plane read backwards from its last byte.
void plain_turn_180(const uint8_t* src, uint8_t* dst, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) dst[y * w + x] = src[(h - 1 - y) * w + (w - 1 - x)];
}

// Reverses each row in place by swapping from both ends toward the middle. With an odd width the
// middle byte stays put, and a width of 0 or 1 swaps nothing.
void plain_mirror(uint8_t* plane, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int a = 0, b = w - 1; a < b; ++a, --b) std::swap(plane[y * w + a], plane[y * w + b]);
}

using PlaneTurn = void (*)(const uint8_t*, uint8_t*, int, int);

// An I420 frame plane by plane; a quarter turn packs the chroma planes (w/2)*(h/2) apart.
void plain_frame(PlaneTurn turn, const uint8_t* src, uint8_t* dst, int w, int h) {
  // At 640x480 the luma plane is 307,200 bytes and each chroma plane 76,800, so the chroma planes
  // start at 307,200 and 384,000 in both buffers, because a turned plane keeps its byte count.
  const int luma = w * h;
  const int chroma = (w / 2) * (h / 2);
  turn(src, dst, w, h);
  turn(src + luma, dst + luma, w / 2, h / 2);
  turn(src + luma + chroma, dst + luma + chroma, w / 2, h / 2);
}

// Saturates an intermediate colour value into 0..255, where a bare cast would wrap it.
uint8_t clamp_byte(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// Planar YUV with one chroma sample per 2x2 block, read at row y/2 and column x/2 with the given
// stride, in 8.8 fixed point: luma is scaled by 256 and each sum is shifted right by 8. With Y=128
// and U=V=128 both chroma terms vanish, r=g=b=128, and the pixel packs to (16<<11)|(32<<5)|16 =
// 0x8410.
void plain_rgb565(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, int chroma_stride,
                  uint16_t* dst, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int l = 256 * luma[y * w + x];
      const int u = cb[(y / 2) * chroma_stride + x / 2] - 128;
      const int v = cr[(y / 2) * chroma_stride + x / 2] - 128;
      const int r = clamp_byte((l + 359 * v) >> 8);
      const int g = clamp_byte((l - 88 * u - 183 * v) >> 8);
      const int b = clamp_byte((l + 454 * u) >> 8);
      // Red keeps its top 5 bits in bits 11-15, green its top 6 bits in bits 5-10 and blue its top
      // 5 bits in bits 0-4.
      dst[y * w + x] = static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
    }
}

// NV12 input is the luma plane followed by one interleaved chroma plane at half height whose rows
// are w bytes long, so the pair for pixel x starts at the even column x & ~1, with U first. Output
// rows run bottom-up: source row y lands in row h-1-y, at three bytes per pixel.
void plain_nv12_to_bgr(int w, int h, const uint8_t* src, uint8_t* dst) {
  const uint8_t* chroma = src + w * h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int l = src[y * w + x];
      const int u = chroma[(y / 2) * w + (x & ~1)] - 128;
      const int v = chroma[(y / 2) * w + (x & ~1) + 1] - 128;
      uint8_t* out = dst + 3 * ((h - 1 - y) * w + x);
      // The coefficients are hundredths, and integer division truncates toward zero. With Y=100,
      // U=228, V=128 (u=100, v=0), out[0] is 277 clamped to 255, out[1] is 100-34=66 and out[2] is
      // 100.
      out[0] = clamp_byte(l + (177 * u) / 100);
      out[1] = clamp_byte(l + (34 * u) / -100 + (71 * v) / -100);
      out[2] = clamp_byte(l + (140 * v) / 100);
    }
}

// Buffers of one preview pass, 640x480 turned 270 degrees onto a 720x1280 screen.
struct PreviewBuffers {
  // turned holds the quarter-turned camera frame, scaled holds the screen-sized I420 frame, and
  // rgb holds one 16-bit pixel per screen pixel.
  std::vector<uint8_t> turned = std::vector<uint8_t>(mfx::camera::kFrameBytes);
  std::vector<uint8_t> scaled = std::vector<uint8_t>(
      static_cast<size_t>(mfx::camera::scaled_frame_bytes(kScreenW, kScreenH)));
  std::vector<uint16_t> rgb = std::vector<uint16_t>(static_cast<size_t>(kScreenW) * kScreenH);

  // Counts rgb at two bytes per pixel; count_preview passes this sum to count_step as the size of
  // the memcpy baseline.
  size_t written_bytes() const { return turned.size() + scaled.size() + 2 * rgb.size(); }
};

// The pass from the plain loops and the same scaling call as preview_pass.
void plain_preview(const uint8_t* frame, PreviewBuffers& b) {
  // The 270-degree turn swaps the dimensions, so the turned frame is kFrameH wide and kFrameW
  // tall, and its chroma rows are half that width.
  plain_frame(plain_turn_270, frame, b.turned.data(), kFrameW, kFrameH);
  constexpr int tw = kFrameH;
  constexpr int th = kFrameW;
  // Screen chroma sizes round up for odd dimensions. At 720x1280 the chroma planes are 360 wide
  // and 640 tall, so cr starts 230,400 bytes after cb.
  constexpr int screen_chroma = (kScreenW + 1) / 2;
  uint8_t* y = b.turned.data();
  uint8_t* cb = y + tw * th;
  uint8_t* cr = cb + (tw / 2) * (th / 2);
  uint8_t* sy = b.scaled.data();
  uint8_t* scb = sy + kScreenW * kScreenH;
  uint8_t* scr = scb + screen_chroma * ((kScreenH + 1) / 2);
  libyuv::I420Scale(y, tw, cb, tw / 2, cr, tw / 2, tw, th, sy, kScreenW, scb, screen_chroma, scr,
                    screen_chroma, kScreenW, kScreenH, libyuv::kFilterLinear);
  plain_rgb565(sy, scb, scr, screen_chroma, b.rgb.data(), kScreenW, kScreenH);
}

// Cleared by expect_same at the first step whose buffers differ and never set back, so main exits
// 1 when any comparison failed.
bool g_same = true;

template <typename T>
void expect_same(const char* step, const std::vector<T>& own, const std::vector<T>& plain) {
  // Called after all three counts of a step, so the comparison's own instructions stay outside
  // every region.
  if (own == plain) return;
  std::fprintf(stderr, "count_image: %s: the plain loop's bytes differ from the own routine's\n",
               step);
  g_same = false;
}

// One step counted three ways: own routine, plain loop, memcpy of `bytes` output bytes.
template <typename Own, typename Plain>
void count_step(const char* step, unsigned long anchor, const void* own_out, Own&& own,
                const void* plain_out, Plain&& plain, size_t bytes) {
  using mfx::bench::count_region;
  // count_region runs each lambda twice, once uncounted and once between the markers, so every
  // output buffer has been written twice by the time it is compared.
  count_region(step, "own", 1, anchor, own_out, own);
  count_region(step, "plain", 1, 0, plain_out, plain);
  // The memcpy source and destination are allocated here, outside the regions, so only the copy
  // itself is counted.
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  count_region(step, "memcpy", 1, 0, to.data(),
               [&] { std::memcpy(to.data(), from.data(), bytes); });
}

void count_turns() {
  const auto frame = noise(mfx::camera::kFrameBytes, 1);
  std::vector<uint8_t> own(frame.size()), plain(frame.size());
  struct Turn {
    const char* step;
    void (*routine)(uint8_t*, const uint8_t*, int, int);
    PlaneTurn plane;
    unsigned long anchor;
  };
  // The 270-degree turn carries the 90-degree anchor, so its ratio column compares against the
  // 90-degree figure.
  const Turn turns[] = {
      {"turn 90, 640x480", yuv_rotate_90, plain_turn_90, kAnchorTurn90},
      {"turn 270, 640x480", yuv_rotate_270, plain_turn_270, kAnchorTurn90},
      {"turn 180, 640x480", yuv_rotate_180, plain_turn_180, kAnchorTurn180},
  };
  // Each turn is compared right after its counts, before the next turn overwrites own and plain.
  for (const Turn& t : turns) {
    count_step(
        t.step, t.anchor, own.data(),
        [&] { t.routine(own.data(), frame.data(), kFrameW, kFrameH); }, plain.data(),
        [&] { plain_frame(t.plane, frame.data(), plain.data(), kFrameW, kFrameH); }, own.size());
    expect_same(t.step, own, plain);
  }
}

void count_mirror() {
  // In place: warm-up and counted run flip twice, so both copies end as they began.
  constexpr int w = kFrameH;
  constexpr int h = kFrameW;
  // plain starts as a copy of own, so both routines mirror identical bytes.
  auto own = noise(mfx::camera::kFrameBytes, 2);
  auto plain = own;
  count_step(
      "mirror, 480x640", kAnchorMirror, own.data(), [&] { mirror(own.data(), w, h); }, plain.data(),
      [&] {
        // The plain side mirrors luma and then the two half-size chroma planes, at the same
        // offsets that plain_frame uses.
        plain_mirror(plain.data(), w, h);
        plain_mirror(plain.data() + w * h, w / 2, h / 2);
        plain_mirror(plain.data() + w * h + (w / 2) * (h / 2), w / 2, h / 2);
      },
      own.size());
  expect_same("mirror", own, plain);
}

void count_rgb565() {
  // An I420 frame at screen size: 921,600 luma bytes, then two 360x640 chroma planes, with cb at
  // offset 921,600 and cr 230,400 bytes after it.
  const auto frame = noise(kScreenW * kScreenH * 3 / 2, 3);
  std::vector<uint16_t> own(kScreenW * kScreenH), plain(own.size());
  const uint8_t* cb = frame.data() + kScreenW * kScreenH;
  const uint8_t* cr = cb + (kScreenW / 2) * (kScreenH / 2);
  // The memcpy size is 2 * own.size() because each RGB565 pixel is two bytes.
  count_step(
      "RGB565, 720x1280", kAnchorRgb565, own.data(),
      [&] { YUV420p_to_rgb565(frame.data(), own.data(), kScreenW, kScreenH); }, plain.data(),
      [&] { plain_rgb565(frame.data(), cb, cr, kScreenW / 2, plain.data(), kScreenW, kScreenH); },
      2 * own.size());
  expect_same("RGB565", own, plain);
}

void count_nv12_to_bgr() {
  // The input is sized by nv12_buffer_bytes for the snapshot size, and the output has three bytes
  // per pixel, so the memcpy copies as many bytes as the conversion writes.
  const auto frame = noise(static_cast<size_t>(mfx::camera::nv12_buffer_bytes(kSnapW, kSnapH)), 4);
  std::vector<uint8_t> own(kSnapW * kSnapH * 3), plain(own.size());
  count_step(
      "NV12 to BGR, 1280x960", kAnchorNv12ToBgr, own.data(),
      [&] { convert_nv12_to_bgr(kSnapW, kSnapH, frame.data(), own.data()); }, plain.data(),
      [&] { plain_nv12_to_bgr(kSnapW, kSnapH, frame.data(), plain.data()); }, own.size());
  expect_same("NV12 to BGR", own, plain);
}

// Only the rgb buffers, the final output of the pass, are compared; turned and scaled are
// intermediates on each side.
void count_preview() {
  const auto frame = noise(mfx::camera::kFrameBytes, 5);
  PreviewBuffers own, plain;
  count_step(
      "preview pass, 720x1280", kAnchorPreview, own.rgb.data(),
      [&] {
        mfx::camera::preview_pass(frame.data(), own.turned.data(), own.scaled.data(),
                                  own.rgb.data(), 270, false, kScreenW, kScreenH);
      },
      plain.rgb.data(), [&] { plain_preview(frame.data(), plain); }, own.written_bytes());
  expect_same("preview pass", own.rgb, plain.rgb);
  // The scaler's share of the pass, the same in both: libyuv as this build links it.
  const uint8_t* y = own.turned.data();
  const uint8_t* cb = y + kFrameW * kFrameH;
  const uint8_t* cr = cb + (kFrameW / 2) * (kFrameH / 2);
  uint8_t* sy = plain.scaled.data();
  uint8_t* scb = sy + kScreenW * kScreenH;
  uint8_t* scr = scb + ((kScreenW + 1) / 2) * ((kScreenH + 1) / 2);
  // Its step name differs from the pass's, so it gets a row of its own in the table; anchor 0
  // leaves the ratio against the anchor as "-".
  mfx::bench::count_region("scaling in the pass (libyuv)", "own", 1, 0, sy, [&] {
    libyuv::I420Scale(y, kFrameH, cb, kFrameH / 2, cr, kFrameH / 2, kFrameH, kFrameW, sy, kScreenW,
                      scb, (kScreenW + 1) / 2, scr, (kScreenW + 1) / 2, kScreenW, kScreenH,
                      libyuv::kFilterLinear);
  });
}

constexpr char kUsage[] =
    "Usage: arm_count_image\n"
    "\n"
    "Runs the camera steps' counted regions between the markers arm_count_begin and\n"
    "arm_count_end and prints one line per region; exits with status 1 when a plain\n"
    "loop's bytes differ from ours. scripts/arm_counts.sh runs it under qemu-arm and\n"
    "turns the execution log into the table.\n"
    "\n"
    "  -h, --help      this text\n"
    "  -V, --version   the package version\n";

}  // namespace

int main(int argc, char** argv) {
  if (auto status = mfx::cli::help_and_version_only(argc, argv, "arm_count_image", kUsage))
    return *status;
  if (optind < argc) return mfx::cli::usage_error("arm_count_image", "it takes no operands");
  // The steps run in a fixed order, which is the order of both the region lines on stdout and the
  // counted regions in the log; arm_count_trace pairs them by that order.
  count_turns();
  count_mirror();
  count_rgb565();
  count_nv12_to_bgr();
  count_preview();
  return g_same ? 0 : 1;
}
