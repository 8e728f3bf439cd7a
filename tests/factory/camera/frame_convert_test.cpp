// Preview and snapshot conversions against hand-checked pixels and the plain
// reference loops, byte for byte.
#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "camera_common.h"
#include "frame_convert.h"
#include "png_writer.h"
#include "reference.h"
#include "reference_preview.h"
#include "snapshot_convert.h"

namespace {

// Output buffers are filled with this byte before a call. A position the code under test fails to
// write keeps it, and a write past the expected end shows as a size or content mismatch.
constexpr uint8_t kSentinel = 0xA5;

// A fixed seed makes each frame repeat from run to run, so a failure names a reproducible size.
// Each generator word is cut to its low byte.
std::vector<uint8_t> random_frame(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// An I420 frame with every luma sample `y` and every chroma pair (cb, cr).
std::vector<uint8_t> flat_frame(int w, int h, uint8_t y, uint8_t cb, uint8_t cr) {
  // This relies on I420's planar order of full luma, then the Cb quarter plane, then the Cr
  // quarter plane. The whole buffer starts as luma and the two chroma ranges are overwritten in
  // turn.
  std::vector<uint8_t> frame(ref::frame_bytes(w, h), y);
  std::fill(frame.begin() + ref::cb_offset(w, h), frame.begin() + ref::cr_offset(w, h), cb);
  std::fill(frame.begin() + ref::cr_offset(w, h), frame.end(), cr);
  return frame;
}

// This is width and height in pixels.
struct Size {
  int w;
  int h;
};
// Camera, turned and screen sizes, plus sizes off the 16 x 8 tiles and odd ones. Rows
// of 100, 50, 40 and 20 bytes end in the overlapping 32- and 16-byte steps of the
// in-place mirror; planes of 100x6 and 50x3 bytes end off the 32-byte steps of the
// 180-degree turn.
const Size kSizes[] = {{640, 480}, {480, 640}, {720, 1280}, {2, 2}, {18, 10}, {34, 6},
                       {48, 24},   {17, 9},    {5, 3},      {1, 1}, {100, 6}, {40, 2}};

// The hand-checked colours of the preview conversion.
TEST(Rgb565, HandCheckedPixels) {
  // `pixel` is the expected RGB565 word for a whole frame of one colour. For example, `0xF800` has
  // only the five red bits set, and `0x8410` is the middle grey.
  struct Case {
    uint8_t y, cb, cr;
    uint16_t pixel;
  };
  const Case cases[] = {
      {0, 0, 0, 0x0420},     {128, 128, 128, 0x8410}, {255, 128, 128, 0xFFFF},
      {0, 128, 128, 0x0000}, {76, 85, 255, 0xF800},
  };
  for (const Case& c : cases) {
    auto frame = flat_frame(4, 2, c.y, c.cb, c.cr);
    // The output starts at a value none of the cases expect, so an unwritten pixel fails the
    // check.
    std::vector<uint16_t> picture(8, 0xA5A5);
    YUV420p_to_rgb565(frame.data(), picture.data(), 4, 2);
    for (uint16_t pixel : picture)
      EXPECT_EQ(pixel, c.pixel) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
  }
}

TEST(Rgb565, AllZeroFrameIsGreenish) {
  // All-zero chroma lies far below the 128 midpoint, so it drives red and blue to zero. The first
  // hand-checked case shows the result is `0x0420`, with only green bits set.
  std::vector<uint8_t> frame(ref::frame_bytes(480, 640), 0);
  std::vector<uint16_t> picture(480 * 640, 0xA5A5);
  YUV420p_to_rgb565(frame.data(), picture.data(), 480, 640);
  EXPECT_EQ(std::count(picture.begin(), picture.end(), 0x0420), 480 * 640);
}

// Each chroma pair serves a 2 x 2 block: a different Cr in one block changes only it.
TEST(Rgb565, ChromaPairServesTwoByTwoBlock) {
  auto frame = flat_frame(4, 4, 128, 128, 128);
  frame[ref::cr_offset(4, 4) + 3] = 255;  // chroma (1, 1): pixels x 2..3, y 2..3
  std::vector<uint16_t> picture(16, 0);
  YUV420p_to_rgb565(frame.data(), picture.data(), 4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool block = x >= 2 && y >= 2;
      EXPECT_EQ(picture[y * 4 + x], block ? ref::rgb565(128, 128, 255) : 0x8410) << x << "," << y;
    }
  // This check guards the test itself: if the changed block converted to the same grey, the block
  // check above could not catch a chroma pair applied to the wrong pixels.
  EXPECT_NE(ref::rgb565(128, 128, 255), 0x8410);
}

TEST(Rgb565, MatchesReferenceOnRandomFrames) {
  unsigned seed = 1;
  for (Size size : kSizes) {
    // The source ends exactly at the last byte the conversion may read.
    auto frame = random_frame(ref::rgb565_source_bytes(size.w, size.h), seed++);
    // Both outputs start from the same fill, so they also compare equal on any pixel both leave
    // unwritten.
    std::vector<uint16_t> expected(static_cast<size_t>(size.w) * size.h, 0xA5A5);
    std::vector<uint16_t> actual(expected);
    ref::to_rgb565(frame.data(), expected.data(), size.w, size.h);
    YUV420p_to_rgb565(frame.data(), actual.data(), size.w, size.h);
    EXPECT_EQ(actual, expected) << size.w << "x" << size.h;
  }
}

// Every chroma pair against every luma value, including the extremes of each clamp.
TEST(Rgb565, MatchesReferenceForEveryChromaPair) {
  // At 512 x 512 the chroma planes are 256 x 256. Cb is set to the block's column and Cr to its
  // row, so each of the 65536 pairs appears exactly once, under random luma.
  const int w = 2 * 256, h = 2 * 256;  // chroma (cb, cr) at block (cb, cr)
  std::vector<uint8_t> frame(ref::frame_bytes(w, h));
  std::mt19937 generator(7);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
    frame[i] = static_cast<uint8_t>(generator());
  for (int cy = 0; cy < h / 2; ++cy)
    for (int cx = 0; cx < w / 2; ++cx) {
      frame[ref::cb_offset(w, h) + cy * (w / 2) + cx] = static_cast<uint8_t>(cx);
      frame[ref::cr_offset(w, h) + cy * (w / 2) + cx] = static_cast<uint8_t>(cy);
    }
  std::vector<uint16_t> expected(static_cast<size_t>(w) * h), actual(expected.size());
  ref::to_rgb565(frame.data(), expected.data(), w, h);
  YUV420p_to_rgb565(frame.data(), actual.data(), w, h);
  EXPECT_EQ(actual, expected);
}

using Rotation = void (*)(uint8_t*, const uint8_t*, int, int);

// This pairs the code under test with its plain reference loop for one turn.
struct RotationCase {
  const char* name;
  Rotation own;
  Rotation reference;
  bool quarter;  // output is h wide and w tall
};

// The 90 and 270 turns swap width and height; the 180 turn keeps them.
const RotationCase kRotations[] = {
    {"90", yuv_rotate_90, ref::rotate_90, true},
    {"180", yuv_rotate_180, ref::rotate_180, false},
    {"270", yuv_rotate_270, ref::rotate_270, true},
};

TEST(Rotate, MatchesReferenceOnRandomFrames) {
  unsigned seed = 100;
  for (const RotationCase& rotation : kRotations) {
    for (Size size : kSizes) {
      auto frame = random_frame(ref::frame_bytes(size.w, size.h), seed++);
      // Output ends where the turned frame ends; unwritten bytes would keep the sentinel.
      std::vector<uint8_t> expected(ref::turned_bytes(size.w, size.h), kSentinel);
      std::vector<uint8_t> actual(expected);
      rotation.reference(expected.data(), frame.data(), size.w, size.h);
      rotation.own(actual.data(), frame.data(), size.w, size.h);
      EXPECT_EQ(actual, expected) << rotation.name << " " << size.w << "x" << size.h;
    }
  }
}

TEST(Rotate, HandCheckedCorners) {
  // 4 x 2 luma 0..7; chroma 2 x 1: Cb 10 11, Cr 20 21.
  const std::vector<uint8_t> frame = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 20, 21};
  std::vector<uint8_t> out(12, kSentinel);
  // The 90-degree turn is clockwise: output row 0 is input column 0 read bottom to top (4, 0). The
  // 2 x 1 chroma planes become 1 x 2, so Cb stays 10, 11.
  yuv_rotate_90(out.data(), frame.data(), 4, 2);
  EXPECT_EQ(out, (std::vector<uint8_t>{4, 0, 5, 1, 6, 2, 7, 3, 10, 11, 20, 21}));
  // The 270-degree turn reads the last column top to bottom (3, 7). The chroma order reverses to
  // 11, 10 and 21, 20.
  yuv_rotate_270(out.data(), frame.data(), 4, 2);
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 7, 2, 6, 1, 5, 0, 4, 11, 10, 21, 20}));
  // Every byte of `out` is written again, so keeping the buffer from the previous turn does not
  // hide any gaps.
  yuv_rotate_180(out.data(), frame.data(), 4, 2);
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 6, 5, 4, 3, 2, 1, 0, 11, 10, 21, 20}));
  std::vector<uint8_t> flipped = frame;
  // The mirror works in place and reverses each row of every plane: luma rows 0..3 and 4..7, then
  // the one-pair chroma rows.
  mirror(flipped.data(), 4, 2);
  EXPECT_EQ(flipped, (std::vector<uint8_t>{3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 21, 20}));
}

TEST(Rotate, QuarterTurnsAndHalfTurnsComeBack) {
  for (Size size : {Size{640, 480}, Size{48, 24}, Size{18, 10}}) {
    const auto frame = random_frame(ref::frame_bytes(size.w, size.h), 9);
    std::vector<uint8_t> turned(frame.size(), kSentinel), back(frame.size(), kSentinel);
    yuv_rotate_90(turned.data(), frame.data(), size.w, size.h);
    // A 90-degree turn of w x h gives an h x w frame, so the way back passes the swapped sizes.
    yuv_rotate_270(back.data(), turned.data(), size.h, size.w);
    EXPECT_EQ(back, frame) << "90 then 270, " << size.w << "x" << size.h;
    yuv_rotate_180(turned.data(), frame.data(), size.w, size.h);
    yuv_rotate_180(back.data(), turned.data(), size.w, size.h);
    EXPECT_EQ(back, frame) << "180 twice";
    // This confirms that the 180-degree turn changed the random frame, so the round trip above was
    // not trivially equal.
    EXPECT_NE(turned, frame);
  }
}

// Sizes with odd widths check that the middle byte of an odd row stays where it is.
TEST(Mirror, MatchesReferenceAndTwiceComesBack) {
  unsigned seed = 200;
  for (Size size : kSizes) {
    const auto frame = random_frame(ref::frame_bytes(size.w, size.h), seed++);
    auto expected = frame;
    auto actual = frame;
    ref::mirror(expected.data(), size.w, size.h);
    mirror(actual.data(), size.w, size.h);
    EXPECT_EQ(actual, expected) << size.w << "x" << size.h;
    mirror(actual.data(), size.w, size.h);
    EXPECT_EQ(actual, frame) << "twice, " << size.w << "x" << size.h;
  }
}

// Screen sizes of the preview pass, odd widths and heights among them.
const Size kScreens[] = {{240, 320}, {241, 321}, {239, 319}, {241, 320}, {240, 319}, {3, 1}};

// The pass reads the scaled planes where the scaler wrote them: a one-colour frame
// stays that colour on every pixel, whatever the screen size and rotation.
TEST(PreviewPass, OneColourOnEveryScreen) {
  // The colour (76, 85, 255) is hand-checked above as pure red `0xF800`, so every output pixel
  // must equal it.
  auto frame = flat_frame(640, 480, 76, 85, 255);
  // The camera frame is 640 x 480. The turned buffer is shared across all cases, because the pass
  // rewrites what it reads from it.
  std::vector<uint8_t> turned(mfx::camera::kFrameBytes, 0);
  for (Size screen : kScreens)
    for (int rotation : {90, 180, 270})
      for (bool flip : {false, true}) {
        // Both buffers end exactly where the pass may reach.
        std::vector<uint8_t> scaled(
            static_cast<size_t>(mfx::camera::scaled_frame_bytes(screen.w, screen.h)), kSentinel);
        std::vector<uint16_t> rgb(static_cast<size_t>(screen.w) * screen.h, 0xA5A5);
        mfx::camera::preview_pass(frame.data(), turned.data(), scaled.data(), rgb.data(), rotation,
                                  flip, screen.w, screen.h);
        EXPECT_EQ(std::count(rgb.begin(), rgb.end(), 0xF800), static_cast<long>(rgb.size()))
            << screen.w << "x" << screen.h << " turned " << rotation << " flip " << flip;
      }
}

TEST(PreviewPass, MatchesReferenceOnRandomFrames) {
  unsigned seed = 300;
  for (Size screen : kScreens)
    for (int rotation : {90, 270}) {
      // The seed goes up by one per case, so flipping alternates: off for even seeds and on for
      // odd ones.
      const bool flip = seed % 2 == 1;
      const auto frame = random_frame(mfx::camera::kFrameBytes, seed++);
      std::vector<uint8_t> turned(mfx::camera::kFrameBytes, 0);
      std::vector<uint8_t> scaled(
          static_cast<size_t>(mfx::camera::scaled_frame_bytes(screen.w, screen.h)), kSentinel);
      std::vector<uint16_t> rgb(static_cast<size_t>(screen.w) * screen.h, 0xA5A5);
      mfx::camera::preview_pass(frame.data(), turned.data(), scaled.data(), rgb.data(), rotation,
                                flip, screen.w, screen.h);
      // Only the quarter turns are compared with the reference picture; the 180 turn is covered by
      // the one-colour test.
      EXPECT_EQ(rgb, ref::preview_picture(frame, rotation, flip, screen.w, screen.h))
          << screen.w << "x" << screen.h << " turned " << rotation << " flip " << flip;
    }
}

// NV12 frame with every luma sample `y` and every chroma pair (cb, cr).
std::vector<uint8_t> flat_nv12(int w, int h, uint8_t y, uint8_t cb, uint8_t cr) {
  // NV12 keeps full luma followed by one plane of interleaved Cb, Cr pairs, half the luma size. A
  // 4 x 2 frame is 8 luma bytes and then 2 pairs.
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, y);
  for (size_t i = static_cast<size_t>(w) * h; i < frame.size(); i += 2) {
    frame[i] = cb;
    frame[i + 1] = cr;
  }
  return frame;
}

TEST(Nv12ToBgr, HandCheckedPixels) {
  struct Case {
    uint8_t y, cb, cr;
    ref::Bgr pixel;
  };
  const Case cases[] = {
      {0, 0, 0, {0, 133, 0}},           {128, 128, 128, {128, 128, 128}},
      {255, 128, 128, {255, 255, 255}}, {76, 85, 255, {0, 0, 253}},
      {100, 0, 255, {0, 53, 255}},
  };
  for (const Case& c : cases) {
    auto frame = flat_nv12(4, 2, c.y, c.cb, c.cr);
    std::vector<uint8_t> picture(4 * 2 * 3, kSentinel);
    convert_nv12_to_bgr(4, 2, frame.data(), picture.data());
    for (size_t i = 0; i < picture.size(); i += 3) {
      EXPECT_EQ(picture[i], c.pixel.b);
      EXPECT_EQ(picture[i + 1], c.pixel.g);
      EXPECT_EQ(picture[i + 2], c.pixel.r);
    }
  }
}

// The BGR output stores rows bottom up, as a BMP does. With a width of 4 and 3 bytes per pixel,
// the second stored row starts at byte 12, so pixel (0, 0) of the source lands there.
TEST(Nv12ToBgr, FirstLumaRowIsStoredLast) {
  auto frame = flat_nv12(4, 2, 0, 128, 128);
  frame[0] = 200;  // pixel (0, 0)
  std::vector<uint8_t> picture(4 * 2 * 3, kSentinel);
  convert_nv12_to_bgr(4, 2, frame.data(), picture.data());
  EXPECT_EQ(picture[12], 200);  // stored row 1, column 0
  EXPECT_EQ(picture[0], 0);
}

TEST(Nv12ToBgr, MatchesReferenceOnRandomFrames) {
  const Size sizes[] = {{1280, 960}, {640, 480}, {2, 2}, {6, 4}, {258, 6}, {5, 3}, {3, 1}};
  unsigned seed = 300;
  for (Size size : sizes) {
    // `nv12_source_bytes` ends the random source at the last byte the conversion may read, as with
    // the RGB565 sizes.
    auto frame = random_frame(ref::nv12_source_bytes(size.w, size.h), seed++);
    std::vector<uint8_t> expected(static_cast<size_t>(size.w) * size.h * 3, kSentinel);
    std::vector<uint8_t> actual(expected);
    ref::nv12_to_bgr(size.w, size.h, frame.data(), expected.data());
    convert_nv12_to_bgr(size.w, size.h, frame.data(), actual.data());
    EXPECT_EQ(actual, expected) << size.w << "x" << size.h;
  }
}

TEST(Nv12ToBgr, MatchesReferenceForEveryChromaPair) {
  // The chroma rows are `w` bytes of interleaved pairs. Setting Cb to the pair index and Cr to the
  // row makes all 65536 pairs appear once.
  const int w = 2 * 256, h = 2 * 256;  // pair (cb, cr) at chroma row cr, pair index cb
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2);
  std::mt19937 generator(11);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
    frame[i] = static_cast<uint8_t>(generator());
  for (int row = 0; row < h / 2; ++row)
    for (int pair = 0; pair < w / 2; ++pair) {
      frame[static_cast<size_t>(w) * h + row * w + 2 * pair] = static_cast<uint8_t>(pair);
      frame[static_cast<size_t>(w) * h + row * w + 2 * pair + 1] = static_cast<uint8_t>(row);
    }
  std::vector<uint8_t> expected(static_cast<size_t>(w) * h * 3), actual(expected.size());
  ref::nv12_to_bgr(w, h, frame.data(), expected.data());
  convert_nv12_to_bgr(w, h, frame.data(), actual.data());
  EXPECT_EQ(actual, expected);
}

// `p[3]` is widened to unsigned before the shift, because shifting a promoted `int` into the sign
// bit would overflow. The lower bytes fit without it.
uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST(Bmp, HeadersOfBothCameras) {
  struct Case {
    int w, h;
    uint32_t file_size, stride;
  };
  // The file size is 54 header bytes plus three bytes per pixel: 1280 * 960 * 3 + 54 = 3686454,
  // and 640 * 480 * 3 + 54 = 921654. Both widths give strides (3840, 1920) that are already
  // multiples of 4.
  for (Case c : {Case{1280, 960, 3686454, 3840}, Case{640, 480, 921654, 1920}}) {
    // Both headers start filled with a byte the expected values never use, so any field left
    // unwritten shows up as a mismatch.
    uint8_t file[14], info[40];
    std::memset(file, 0xA5, sizeof file);
    std::memset(info, 0xA5, sizeof info);
    fill_bmp_file_header(file, c.w, c.h);
    fill_bmp_info_header(info, c.w, c.h);
    const uint8_t expected_file[14] = {'B',
                                       'M',
                                       uint8_t(c.file_size),
                                       uint8_t(c.file_size >> 8),
                                       uint8_t(c.file_size >> 16),
                                       uint8_t(c.file_size >> 24),
                                       0,
                                       0,
                                       0,
                                       0,
                                       54,
                                       0,
                                       0,
                                       0};
    EXPECT_EQ(0, std::memcmp(file, expected_file, sizeof file));
    EXPECT_EQ(le32(info), 40u);
    EXPECT_EQ(le32(info + 4), static_cast<uint32_t>(c.w));
    EXPECT_EQ(le32(info + 8), static_cast<uint32_t>(c.h));
    // This checks one colour plane at 24 bits per pixel, followed by a zero compression field and
    // an image size of w * h * 3 with no row padding.
    EXPECT_EQ(info[12] | info[13] << 8, 1);
    EXPECT_EQ(info[14] | info[15] << 8, 24);
    EXPECT_EQ(le32(info + 16), 0u);
    EXPECT_EQ(le32(info + 20), static_cast<uint32_t>(c.w * c.h * 3));
    for (int offset = 24; offset < 40; ++offset) EXPECT_EQ(info[offset], 0) << offset;
    EXPECT_EQ(static_cast<uint32_t>(mfx::camera::bmp_row_stride(c.w)), c.stride);
  }
  EXPECT_EQ(mfx::camera::bmp_row_stride(5), 16);  // 15 bytes padded to 16
  // The NV12 buffer is one and a half bytes per pixel: 1280 * 960 * 3 / 2 = 1843200.
  EXPECT_EQ(mfx::camera::nv12_buffer_bytes(1280, 960), 1843200);
  EXPECT_EQ(mfx::camera::nv12_buffer_bytes(640, 480), 460800);
}

TEST(CameraCommon, ParseDecimal) {
  struct Case {
    const char* text;
    int value;
  };
  // These cases expect `parse_decimal` to skip leading spaces, take a sign, stop at the first
  // non-digit and return 0 when no digit comes. Out-of-range values clamp to `INT_MIN` and
  // `INT_MAX`.
  const Case cases[] = {{"0", 0},
                        {"1", 1},
                        {"2", 2},
                        {"abc", 0},
                        {"1abc", 1},
                        {" 7", 7},
                        {"-3", -3},
                        {"", 0},
                        {"99999999999", INT_MAX},
                        {"-99999999999", INT_MIN}};
  for (const Case& c : cases) EXPECT_EQ(mfx::camera::parse_decimal(c.text), c.value) << c.text;
}

// This gathers the messages that the camera helpers report through the callback passed to them.
std::string g_reports;
void record(const char* message) { g_reports += message; }

TEST(CameraCommon, AllocAndFree) {
  g_reports.clear();
  uint8_t* block = nullptr;
  // A zero size succeeds without allocating. A negative size fails, leaves the pointer null and
  // reports once.
  EXPECT_EQ(mfx::camera::alloc_zeroed(&block, 0, record), 0);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(mfx::camera::alloc_zeroed(&block, -5, record), -1);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(g_reports, "alloc memory failed\n");
  ASSERT_EQ(mfx::camera::alloc_zeroed(&block, 4096, record), 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::count(block, block + 4096, 0), 4096);
  uint8_t* kept = block;
  g_reports.clear();
  // An already non-null target is refused and keeps its block, so a second allocation cannot
  // replace a live one.
  EXPECT_EQ(mfx::camera::alloc_zeroed(&block, 16, record), -1);
  EXPECT_EQ(block, kept);
  EXPECT_EQ(g_reports, "error, not NULL pointer\n");
  EXPECT_EQ(mfx::camera::free_block(block, record), 0);
  g_reports.clear();
  EXPECT_EQ(mfx::camera::free_block(nullptr, record), -1);
  EXPECT_EQ(g_reports, "error, NULL pointer\n");
}

uint32_t be32(const std::string& s, size_t at) {
  // Each `char` goes through `uint8_t` first, so bytes of 0x80 and above do not sign-extend into
  // the upper bits.
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
         static_cast<uint8_t>(s[at + 1]) << 16 | static_cast<uint8_t>(s[at + 2]) << 8 |
         static_cast<uint8_t>(s[at + 3]);
}

TEST(PngWriter, EncodesPageWithStride) {
  // 2 x 2 page, rows 6 bytes apart (2 bytes of padding): red, green / blue, white.
  const uint8_t page[] = {0x00, 0xF8, 0xE0, 0x07, 0xEE, 0xEE, 0x1F, 0x00, 0xFF, 0xFF};
  // The page is little-endian RGB565. Its 10 bytes are one full 6-byte row plus the 4 pixel bytes
  // of the last row, because the final row needs no padding.
  const std::string png = mfx::camera::rgb565_page_to_png(page, sizeof page, 2, 2, 6);
  // The minimum is the 8-byte signature, the 25-byte IHDR chunk, and at least the 12 bytes of
  // chunk overhead each for IDAT and IEND.
  ASSERT_GT(png.size(), 8u + 25 + 12 + 12);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(be32(png, 8), 13u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 2u);
  EXPECT_EQ(be32(png, 20), 2u);
  // The IHDR fields are bit depth 8 and colour type 2 (truecolour RGB), followed by compression,
  // filter and interlace methods 0.
  EXPECT_EQ(png.substr(24, 5), std::string("\x08\x02\x00\x00\x00", 5));
  // A PNG chunk CRC covers the type and the data: 4 + 13 = 17 bytes from offset 12. The next
  // chunk's length then starts at offset 33.
  EXPECT_EQ(be32(png, 29), crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
  const uint32_t idat_size = be32(png, 33);
  EXPECT_EQ(png.substr(37, 4), "IDAT");
  std::vector<uint8_t> raw(2 * (1 + 6));
  uLongf raw_size = raw.size();
  ASSERT_EQ(
      uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(png.data() + 41), idat_size),
      Z_OK);
  // Each scanline is a filter byte 0 plus three RGB bytes per pixel, so 2 * 7 = 14 bytes. The
  // five-bit and six-bit channels are widened to 0 or 255.
  EXPECT_EQ(raw, (std::vector<uint8_t>{0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255}));
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  // One byte short of the last row's 4 bytes gives no PNG. So does a width of 4, whose 8 bytes per
  // row exceed the 6-byte stride.
  EXPECT_EQ(mfx::camera::rgb565_page_to_png(page, sizeof page - 1, 2, 2, 6), "");
  EXPECT_EQ(mfx::camera::rgb565_page_to_png(page, sizeof page, 4, 2, 6), "");
  // Row strides whose product with the rows wraps a 32-bit size_t: 2 * 2^31 is 0 there.
  const size_t wrapping = size_t{1} << (sizeof(size_t) * 8 - 1);
  EXPECT_EQ(mfx::camera::rgb565_page_to_png(page, sizeof page, 2, 3, wrapping), "");
  EXPECT_EQ(mfx::camera::rgb565_page_to_png(page, sizeof page, 2, 2, SIZE_MAX), "");
}

}  // namespace
