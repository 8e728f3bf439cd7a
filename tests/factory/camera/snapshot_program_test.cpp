// camera_snapshot_test inside a device root: whole BMP files byte for byte against
// a bitmap built here from the header table and the reference conversion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "device_root.h"
#include "reference.h"

namespace {

using mfx::test::Child;
using mfx::test::DeviceRoot;
using namespace std::chrono_literals;

const char kProgram[] = "/system/bin/camera_snapshot_test";

// Appends the low `bytes` bytes of `value`, least significant first, as BMP header fields are
// little-endian; for example 54 with 4 bytes appends 36 00 00 00.
void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The bitmap of a w x h frame: `frame` as far as it goes, zero bytes after it.
std::string expected_bmp(int w, int h, std::string frame) {
  // Pads or cuts the frame to exactly w*h*3/2 bytes, the NV12 size, so nv12_to_bgr reads nothing
  // past it and a short input converts as if its tail were zeros.
  frame.resize(static_cast<size_t>(w) * h * 3 / 2, '\0');
  // Rows are 3*w bytes with no padding; for the widths used here (1280 and 640) 3*w is already a
  // multiple of 4.
  const uint32_t stride = 3 * w;
  std::string bmp = "BM";
  // File size is the pixel bytes plus the 14-byte file header and 40-byte info header; for 640 x
  // 480 that is 480*1920+54 = 921654, the value FrontBitmapHeaderFields reads back.
  put_le(bmp, h * stride + 54, 4);
  put_le(bmp, 0, 4);
  // From here: pixel offset 54, info header size 40, width, positive height, one plane, 24 bits,
  // no compression, image size, then four zero fields.
  put_le(bmp, 54, 4);
  put_le(bmp, 40, 4);
  put_le(bmp, w, 4);
  put_le(bmp, h, 4);
  put_le(bmp, 1, 2);
  put_le(bmp, 24, 2);
  put_le(bmp, 0, 4);
  put_le(bmp, w * h * 3, 4);
  for (int i = 0; i < 4; ++i) put_le(bmp, 0, 4);
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
  // The reference conversion writes row i of the frame to row h-1-i, the bottom-up order a
  // positive BMP height calls for.
  ref::nv12_to_bgr(w, h, reinterpret_cast<const uint8_t*>(frame.data()), pixels.data());
  bmp.append(pixels.begin(), pixels.end());
  return bmp;
}

// A fixed seed gives the same mt19937 sequence every run, so a failing frame can be reproduced;
// each char keeps the low byte of one output.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

// Everything printed before the conversion: a line for id 0 always comes first, then the requested
// id, and the read length is the NV12 size, e.g. 1843200 for 1280 x 960.
std::string normal_output(int id, int w, int h) {
  const int frame = w * h * 3 / 2;
  return "start test camera id 0\nstart test camera id " + std::to_string(id) +
         "\n\nallocBuffers: size :=" + std::to_string(w) + "x" + std::to_string(h) +
         "\nbegin to read file: length " + std::to_string(frame) + "\n";
}

// The lines printed after the read: row width 3*w and DIB size 3*w*h, e.g. 1920 and 921600 for the
// front camera.
std::string write_output(int w, int h) {
  const int size = 3 * w * h;
  return "widthStep " + std::to_string(3 * w) + " \nDIBSize " + std::to_string(size) +
         " \nwrite header : 14\nwrite file info : 40\nwrite bmp data: " + std::to_string(size) +
         "\n";
}

struct SnapshotRun {
  mfx::test::ExitStatus status;
  std::string out;
};

// On a timeout the failed EXPECT is recorded and a default ExitStatus returned, so the caller's
// checks fail rather than the test stopping; stdout is taken either way.
SnapshotRun run_snapshot(DeviceRoot& root, const std::vector<std::string>& args) {
  Child child = root.start(kProgram, args);
  auto status = child.wait_for(120s);
  EXPECT_TRUE(status.has_value());
  return {status.value_or(mfx::test::ExitStatus{}), child.stdout_text()};
}

// Masks off the file-type bits, so a regular file with mode 0666 compares equal to 0666u.
mode_t file_mode(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

struct ConvertCase {
  const char* name;
  std::string id;
  int camera;
  size_t input_bytes;  // of a random frame
  // Set when the file is shorter than one frame; then "read failed" is expected between the read
  // line and the write lines.
  bool read_failed;
};

TEST(SnapshotProgram, WritesTheBitmapOfEachCamera) {
  const ConvertCase cases[] = {
      {"back", "0", 0, 1280 * 960 * 3 / 2, false},
      {"front", "1", 1, 640 * 480 * 3 / 2, false},
      {"front, longer file: only the frame is used", "1", 1, 640 * 480 * 3 / 2 + 5000, false},
      {"front, short file: the rest reads as zero", "1", 1, 100000, true},
      {"back, empty file", "0", 0, 0, true},
      {"id that is no number reads as 0", "back", 0, 1280 * 960 * 3 / 2, false},
  };
  // The seed goes up per case, so each case converts a different random frame.
  unsigned seed = 1;
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRoot root;
    const int w = c.camera == 0 ? 1280 : 640;
    const int h = c.camera == 0 ? 960 : 480;
    const std::string path = c.camera == 0 ? "/data/back.bmp" : "/data/front.bmp";
    const std::string other = c.camera == 0 ? "/data/front.bmp" : "/data/back.bmp";
    const std::string input = random_bytes(c.input_bytes, seed++);
    root.write("/data/camera_snap.yuv", input);
    // An old bitmap is replaced, whatever its mode.
    root.write(path, "old", 0600);

    // The trailing "extra" argument shows that arguments after the id are ignored.
    SnapshotRun run = run_snapshot(root, {c.id, "extra"});
    EXPECT_TRUE(run.status.exited);
    EXPECT_EQ(run.status.code, 0);
    // A non-numeric id is echoed as 0, so "back" expects the line "start test camera id 0".
    const int camera_id = c.id == "back" ? 0 : c.camera;
    EXPECT_EQ(run.out, normal_output(camera_id, w, h) + (c.read_failed ? "read failed" : "") +
                           write_output(w, h));
    const std::string bmp = root.read(path);
    EXPECT_EQ(bmp.size(), static_cast<size_t>(w) * h * 3 + 54);
    // Only the first frame's bytes feed the expected bitmap, so the 5000 extra bytes of the long
    // case must not change it, while the short case is zero-filled by expected_bmp.
    EXPECT_TRUE(bmp == expected_bmp(w, h, input.substr(0, static_cast<size_t>(w) * h * 3 / 2)))
        << "bitmap differs";
    // The old bitmap was 0600, so 0666 here means the program sets the mode itself.
    EXPECT_EQ(file_mode(root.host(path)), 0666u);
    EXPECT_FALSE(root.exists(other));
    if (c.input_bytes == 0) {
      // Every pixel of a zero frame is blue 0, green 133, red 0.
      for (size_t i = 54; i < bmp.size(); i += 3) {
        ASSERT_EQ(bmp.substr(i, 3), std::string("\x00\x85\x00", 3)) << i;
      }
    }
    // Checks bottom-up order apart from expected_bmp: luma byte 0 with the first Cb/Cr pair at
    // offset 1280*960 gives the blue byte that opens the last 3840-byte (3*1280) row.
    if (c.camera == 0 && c.input_bytes > 0 && !c.read_failed) {
      // The first luma row ends up in the last row of the file.
      const std::string first_row = input.substr(0, 1280);
      const std::string last_row = bmp.substr(bmp.size() - 3840);
      EXPECT_EQ(static_cast<uint8_t>(last_row[0]),
                ref::bgr(uint8_t(first_row[0]), uint8_t(input[1280 * 960]),
                         uint8_t(input[1280 * 960 + 1]))
                    .b);
    }
  }
}

TEST(SnapshotProgram, FrontBitmapHeaderFields) {
  DeviceRoot root;
  root.write("/data/camera_snap.yuv", random_bytes(460800, 42));
  SnapshotRun run = run_snapshot(root, {"1"});
  ASSERT_EQ(run.status.code, 0);
  const std::string bmp = root.read("/data/front.bmp");
  ASSERT_EQ(bmp.size(), 921654u);
  auto le32 = [&](size_t at) {
    return uint32_t(uint8_t(bmp[at])) | uint32_t(uint8_t(bmp[at + 1])) << 8 |
           uint32_t(uint8_t(bmp[at + 2])) << 16 | uint32_t(uint8_t(bmp[at + 3])) << 24;
  };
  EXPECT_EQ(le32(2), 921654u);
  // Offset 34 is the image size field, 640*480*3.
  EXPECT_EQ(le32(34), 921600u);
}

TEST(SnapshotProgram, RefusesBadStarts) {
  // What stands at /data/camera_snap.yuv.
  enum class Input { kNone, kFrame, kFifo, kDirectory };
  struct Case {
    const char* name;
    Input input;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"frame file missing", Input::kNone, {"0"}, "error open file"},
      // Not waiting for a writer that never comes; not read as a frame.
      {"a FIFO in its place", Input::kFifo, {"0"}, "error open file"},
      {"a directory in its place", Input::kDirectory, {"1"}, "error open file"},
      {"no id", Input::kFrame, {}, "error no camera id"},
      {"id 2",
       Input::kFrame,
       {"2"},
       "start test camera id 0\nstart test camera id 2\nerror camera id "},
      {"id -1",
       Input::kFrame,
       {"-1"},
       "start test camera id 0\nstart test camera id -1\nerror camera id "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRoot root;
    const std::string input = root.host("/data/camera_snap.yuv");
    if (c.input == Input::kFrame) root.write("/data/camera_snap.yuv", random_bytes(460800, 3));
    if (c.input == Input::kFifo) {
      ASSERT_EQ(mkfifo(input.c_str(), 0644), 0);
    }
    if (c.input == Input::kDirectory) {
      ASSERT_TRUE(std::filesystem::create_directory(input));
    }
    SnapshotRun run = run_snapshot(root, c.args);
    EXPECT_TRUE(run.status.exited);
    // Every refused start ends with code 255 and leaves no bitmap for either camera.
    EXPECT_EQ(run.status.code, 255);
    EXPECT_EQ(run.out, c.out);
    EXPECT_FALSE(root.exists("/data/back.bmp"));
    EXPECT_FALSE(root.exists("/data/front.bmp"));
  }
}

// A directory at /data/front.bmp can't be opened as the bitmap: the program reports it, writes no
// header, and still exits 0.
TEST(SnapshotProgram, UnwritableBitmapStillEndsWithZero) {
  DeviceRoot root;
  root.write("/data/camera_snap.yuv", random_bytes(460800, 4));
  std::filesystem::create_directory(root.host("/data/front.bmp"));
  SnapshotRun run = run_snapshot(root, {"1"});
  EXPECT_EQ(run.status.code, 0);
  EXPECT_NE(run.out.find("can not open bmp file"), std::string::npos);
  EXPECT_EQ(run.out.find("write header"), std::string::npos);
}

}  // namespace
