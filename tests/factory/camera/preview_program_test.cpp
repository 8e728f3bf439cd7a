// camera_preview_test inside a device root: a regular file stands in for
// /dev/graphics/fb0 and a preloaded interposer answers the framebuffer requests
// with a chosen geometry and records the page switches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_root.h"
#include "reference_preview.h"

namespace {

using mfx::test::Child;
using mfx::test::DeviceRoot;
using namespace std::chrono_literals;

// The frame is a 640*480 luma plane followed by two quarter-size chroma planes, as the fills in
// OneColourOnOddScreens lay out: 307200 + 2 * 76800 = 460800 bytes.
constexpr int kFrameBytes = 460800;
constexpr uint8_t kStaleByte = 0x5A;  // framebuffer memory before the program runs
const char kProgram[] = "/system/bin/camera_preview_test";

// The framebuffer shape that the interposer reports through FBSHIM_GEOMETRY. Pixels take two bytes
// each (page_pixels reads 2 * x), so every row needs line_length of at least 2 * xres.
struct Geometry {
  int xres;
  int yres;
  int line_length;  // bytes per row
  bool double_buffered;
  size_t memory_override = 0;  // framebuffer memory reported instead of the usual size

  // e.g. kDouble has 320 rows of 512 bytes, which is 163840 bytes per page.
  size_t page_bytes() const { return static_cast<size_t>(yres) * line_length; }
  // Exactly two pages, or one byte short of them.
  size_t memory_bytes() const {
    // kDouble gives 2 * 163840 = 327680. kSingle has pages of 300 * 400 = 120000 bytes and gives
    // 239999, one byte short, so there is room for only one whole page.
    return memory_override ? memory_override : 2 * page_bytes() - (double_buffered ? 0 : 1);
  }
};

const Geometry kDouble{240, 320, 512, true};  // rows padded beyond 2*xres
// Rows of exactly 2 * 200 bytes with no padding, and memory one byte short of two pages.
const Geometry kSingle{200, 300, 400, false};

// Any non-empty value of MFX_TARGET_EMULATOR switches to the emulator's way of handing over the
// preload variable.
bool under_emulator() {
  const char* emulator = std::getenv("MFX_TARGET_EMULATOR");
  return emulator != nullptr && *emulator != '\0';
}

// The same seed always yields the same bytes, so a test can rebuild an expected picture by calling
// this again with the seed instead of keeping the frame.
std::vector<uint8_t> random_frame(unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> frame(kFrameBytes);
  for (uint8_t& b : frame) b = static_cast<uint8_t>(generator());
  return frame;
}

std::string as_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::vector<uint16_t> expected_picture(const std::vector<uint8_t>& frame, int rotation, bool flip,
                                       int w, int h) {
  return ref::preview_picture(frame, rotation, flip, w, h);
}

// Log lines of the program with the "D/mfx_camera(pid): " prefix checked and removed.
std::vector<std::string> camera_log(const std::string& logcat) {
  // Each line must match the prefix pattern in full. A line that does not match is reported as a
  // failure, but because the failed match leaves `match` empty, the whole line is still kept, so
  // the ordering checks still run.
  static const std::regex prefix(R"(D/mfx_camera\(\d+\): (.*))");
  std::vector<std::string> lines;
  std::istringstream in(logcat);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, prefix))
        << "not a debug line of mfx_camera: " << line;
    lines.push_back(match.size() > 1 ? match[1].str() : line);
  }
  return lines;
}

// Whether `wanted` appear in this order among `lines` (each one as a line prefix).
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& wanted) {
  // `at` only moves forward, so each wanted prefix must appear after the line matched for the one
  // before it. e.g. wanted {A, B} against lines {B, A} finds A at index 1 and then runs out of
  // lines for B.
  size_t at = 0;
  for (const std::string& want : wanted) {
    while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
    if (at == lines.size())
      return ::testing::AssertionFailure() << "missing or out of order: " << want;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  // rfind(prefix, 0) == 0 is a prefix test; the bool adds 0 or 1 to the count.
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

// Holds the device root for one run and knows its geometry. Tests read the framebuffer file and
// the interposer's switch record back through it in order to work out which page is on screen and
// what pixels that page shows.
class PreviewRoot {
 public:
  explicit PreviewRoot(Geometry geometry, bool with_framebuffer = true) : geometry_(geometry) {
    // The script appends a line each time it runs, so its log shows whether the program ran it and
    // how many times.
    root_.write("/system/etc/stop_camera.sh", "#!/bin/sh\necho stopped >> /data/stop_camera.log\n");
    // Starts at 0, so reading "100" later shows that the program turned the backlight on.
    root_.write(kBacklight, "0\n");
    if (with_framebuffer) {
      // The file is exactly memory_bytes() long, override included, so its length agrees with the
      // memory size given to the interposer.
      root_.write("/dev/graphics/fb0", std::string(geometry.memory_bytes(), char(kStaleByte)));
    }
    // The interposer built on the host is copied into the root, so that the preload path resolves
    // inside it.
    root_.write("/data/fbshim.so", mfx::test::read_file(MFX_FBSHIM_PATH), 0755);
    // The emulator hands QEMU_SET_ENV to the program it runs, not to itself.
    root_.set_env(under_emulator() ? "QEMU_SET_ENV" : "LD_PRELOAD",
                  under_emulator() ? "LD_PRELOAD=/data/fbshim.so" : "/data/fbshim.so");
    // Four numbers separated by spaces, e.g. kDouble gives "240 320 512 327680".
    std::ostringstream shape;
    shape << geometry.xres << ' ' << geometry.yres << ' ' << geometry.line_length << ' '
          << geometry.memory_bytes();
    root_.set_env("FBSHIM_GEOMETRY", shape.str());
    root_.set_env("FBSHIM_RECORD", "/data/fb_record");
    // The interposer comes before the sanitizer runtime in the preload order.
    root_.set_env("ASAN_OPTIONS", "verify_asan_link_order=0");
  }

  DeviceRoot& root() { return root_; }
  const Geometry& geometry() const { return geometry_; }

  std::string framebuffer() const { return root_.read("/dev/graphics/fb0"); }
  std::vector<std::string> switches() const {
    std::vector<std::string> lines;
    // With no record file, no switch has happened yet, and an empty list is returned.
    if (!root_.exists("/data/fb_record")) return lines;
    std::istringstream in(root_.read("/data/fb_record"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Page on screen: the last page switched to, page 0 without double buffering.
  int shown_page() const {
    auto lines = switches();
    if (lines.empty()) return 0;
    unsigned yoffset = 0;
    // If the last line does not parse, yoffset stays 0 and page 0 is assumed. e.g. "put
    // yoffset=320" with yres 320 gives page 1.
    std::sscanf(lines.back().c_str(), "put yoffset=%u", &yoffset);
    return static_cast<int>(yoffset) / geometry_.yres;
  }
  std::vector<uint16_t> page_pixels(const std::string& memory, int page) const {
    std::vector<uint16_t> pixels;
    // Page p starts at p * page_bytes(). Memory too short for the whole page yields an empty
    // vector, which never equals an expected picture.
    const size_t base = page * geometry_.page_bytes();
    if (memory.size() < base + geometry_.page_bytes()) return pixels;
    for (int y = 0; y < geometry_.yres; ++y)
      for (int x = 0; x < geometry_.xres; ++x) {
        // Each pixel is a little-endian 16-bit value. Rows start line_length apart, so the row
        // padding past 2 * xres bytes is skipped.
        const size_t at = base + static_cast<size_t>(y) * geometry_.line_length + 2 * x;
        pixels.push_back(static_cast<uint16_t>(uint8_t(memory[at]) | uint8_t(memory[at + 1]) << 8));
      }
    return pixels;
  }
  std::vector<uint16_t> shown_pixels() const { return page_pixels(framebuffer(), shown_page()); }

  static constexpr const char* kBacklight = "/sys/class/leds/lcd-backlight/brightness";

 private:
  Geometry geometry_;
  DeviceRoot root_;
};

// `id` is the program's argument; the two rotation fields set the per-camera properties, and
// `rotation` is what the picture of the chosen camera should show.
struct RunningCase {
  const char* name;
  const char* id;
  const char* back_rotation;  // property value, or null when unset
  const char* front_rotation;
  int rotation;  // what the picture should show
  Geometry geometry;
};

// Only the chosen camera's property decides: "back, 90" sets the front camera to 180 and still
// expects 90. The long value expects 0, not 270, for the nine characters "270000000".
const RunningCase kRunning[] = {
    {"back, default 270", "0", nullptr, nullptr, 270, kDouble},
    {"front, default 270, flipped, single page", "1", "90", nullptr, 270, kSingle},
    {"back, 90", "0", "90", "180", 90, kDouble},
    {"front, 180 as a landscape frame, flipped", "1", nullptr, "180", 180, kDouble},
    {"back, 0 turns nothing", "0", "0", "90", 0, kSingle},
    {"back, long value cut to 9 characters", "0", "270000000000000000000", nullptr, 0, kDouble},
    {"back, empty value gives the default 270", "0", "", "90", 270, kDouble},
    {"front, empty value gives the default 270, odd screen", "1", "90", "", 270,
     Geometry{241, 321, 484, true}},
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const RunningCase& c, std::ostream* out) { *out << c.name; }

class RunningPreview : public ::testing::TestWithParam<RunningCase> {};

TEST_P(RunningPreview, ShowsTheTurnedFrameUntilStopped) {
  const RunningCase& c = GetParam();
  PreviewRoot preview(c.geometry);
  DeviceRoot& root = preview.root();
  // Id "1" selects the front camera, whose picture is expected flipped and which is read from
  // front.yuv.
  const bool front = std::string(c.id) == "1";
  const auto frame = random_frame(front ? 11 : 10);
  root.write(front ? "/data/front.yuv" : "/data/back.yuv", as_text(frame));
  // The other camera's file is never shown.
  root.write(front ? "/data/back.yuv" : "/data/front.yuv", std::string(kFrameBytes, '\x80'));
  if (c.back_rotation) root.set_property("mfx.test.cam.rotate.0", c.back_rotation);
  if (c.front_rotation) root.set_property("mfx.test.cam.rotate.1", c.front_rotation);
  const Geometry& g = c.geometry;
  const auto expected = expected_picture(frame, c.rotation, front, g.xres, g.yres);

  Child child = root.start(kProgram, {c.id});
  // The result is kept and asserted only after the child has been stopped and waited for, so a
  // failed wait never leaves the program running.
  const bool shown = mfx::test::eventually([&] { return preview.shown_pixels() == expected; }, 60s);
  if (g.double_buffered) {
    // A few more page switches, so that the sequence shows both pages.
    mfx::test::eventually([&] { return preview.switches().size() >= 4; }, 60s);
  }
  // SIGTERM should be what ends the program; a normal exit with code 0 would mean the preview
  // stopped by itself.
  child.signal(SIGTERM);
  auto status = child.wait_for(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->exited && status->code == 0) << "the preview does not end by itself";
  ASSERT_TRUE(shown) << "picture never shown; log:\n" << root.logcat();

  // After the stop nothing moves: the page on screen holds the whole picture.
  const std::string memory = preview.framebuffer();
  // The memory is read once after the stop, so the page number and its pixels come from the same
  // snapshot.
  EXPECT_EQ(preview.page_pixels(memory, preview.shown_page()), expected);
  // Bytes beyond 2*xres in each row were cleared at start and never written.
  for (int page = 0; page < (g.double_buffered ? 2 : 1); ++page)
    for (int y = 0; y < g.yres; ++y)
      for (int at = 2 * g.xres; at < g.line_length; ++at)
        ASSERT_EQ(memory[page * g.page_bytes() + y * g.line_length + at], 0) << page << "," << y;

  const auto switches = preview.switches();
  if (g.double_buffered) {
    ASSERT_GE(switches.size(), 4u);
    // Pages alternate 1, 0, 1, ... e.g. kDouble's lines read "put yoffset=320 yres_virtual=640
    // bpp=16", then "put yoffset=0 yres_virtual=640 bpp=16".
    for (size_t i = 0; i < switches.size(); ++i) {
      const int page = i % 2 == 0 ? 1 : 0;  // the first flip shows page 1
      EXPECT_EQ(switches[i], "put yoffset=" + std::to_string(page * g.yres) +
                                 " yres_virtual=" + std::to_string(2 * g.yres) + " bpp=16")
          << i;
    }
  } else {
    // Single-buffered, the program never switches pages.
    EXPECT_TRUE(switches.empty()) << switches.front();
    // For kSingle this is byte 239998 of the file, which lies beyond page 0's 120000 bytes.
    EXPECT_EQ(memory.back(), char(kStaleByte)) << "byte past the only page untouched";
  }

  // The backlight node ends at 100 while the program announces it on stdout; the stop script is
  // not run when the preview ends by SIGTERM.
  EXPECT_EQ(root.read(PreviewRoot::kBacklight), "100\n");
  EXPECT_NE(child.stdout_text().find("set backlight status to 1\n"), std::string::npos);
  EXPECT_FALSE(root.exists("/data/stop_camera.log"));
  // Only the order is checked, and other lines may come between the wanted ones. The id is logged
  // as -1 before the real id.
  const auto log = camera_log(root.logcat());
  EXPECT_TRUE(in_order(
      log,
      {"start test camera id -1", std::string("start test camera id ") + c.id, "camera1---gr_init",
       "gr_vt_fd_camera1=ioctl(gr_vt_fd_camera1, KDSETMODE, (void*) KD_GRAPHICS):-1",
       "camera1---get_framebuffer_camera1",
       "gr_fb_fd_camera1:", "gr_fb_fd_camera1=fd = open('/dev/graphics/fb0', O_RDWR);:",
       "camera1---get_memory_surface_camera1", "framebuffer: fd ", "###g_Tid:", "[main: 2222]",
       "[main: 2226]"}));
  // The thread's line is checked on its own, so its place relative to the main sequence is not
  // constrained.
  EXPECT_TRUE(in_order(
      log, {std::string("[camera_pthread:1951]enter camera_pthread g_Index:") + c.id + " "}));
  // Logged exactly once on a double-buffered screen and never on a single page.
  EXPECT_EQ(count_prefix(log, "double_buffering_camera1:1"), g.double_buffered ? 1 : 0);
  EXPECT_NE(child.stderr_text().find("framebuffer: fd "), std::string::npos);
  // stderr reports the size as e.g. " (240 x 320)" for kDouble.
  EXPECT_NE(child.stderr_text().find(" (" + std::to_string(g.xres) + " x " +
                                     std::to_string(g.yres) + ")\n"),
            std::string::npos);
}

// Cases are named by index, because gtest parameter names may only hold letters, digits and
// underscores, and the case names contain spaces and commas.
INSTANTIATE_TEST_SUITE_P(Cases, RunningPreview, ::testing::ValuesIn(kRunning),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// Rewriting the frame file in place changes the picture on a following pass.
TEST(PreviewProgram, FollowsTheFrameFileWhileRunning) {
  PreviewRoot preview(kDouble);
  DeviceRoot& root = preview.root();
  const auto first = random_frame(20);
  const auto second = random_frame(21);
  root.write("/data/back.yuv", as_text(first));
  Child child = root.start(kProgram, {"0"});
  const auto first_picture = expected_picture(first, 270, false, kDouble.xres, kDouble.yres);
  const auto second_picture = expected_picture(second, 270, false, kDouble.xres, kDouble.yres);
  // Only after the first frame is on screen is the second one written, so the change has to come
  // from a later pass.
  EXPECT_TRUE(mfx::test::eventually([&] { return preview.shown_pixels() == first_picture; }, 120s));
  {
    // Same inode: the program's shared mapping sees the new bytes.
    std::FILE* file = std::fopen(root.host("/data/back.yuv").c_str(), "r+b");
    // "r+b" opens without truncating, so the file keeps its inode and length while its bytes are
    // overwritten.
    ASSERT_NE(file, nullptr);
    std::fwrite(second.data(), 1, second.size(), file);
    std::fclose(file);
  }
  EXPECT_TRUE(
      mfx::test::eventually([&] { return preview.shown_pixels() == second_picture; }, 120s));
  child.signal(SIGTERM);
  EXPECT_TRUE(child.wait_for(30s).has_value());
}

// Writes `content` to `path` the way cp or a shell redirect does: cut to nothing,
// then written in pieces, so a reader meets every length on the way.
void rewrite_by_truncation(const std::string& path, const std::string& content) {
  // O_TRUNC cuts the file to zero before any byte is written. With 16384-byte pieces, a
  // 460800-byte frame takes at least 29 writes (28 full pieces and 2048 bytes).
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0) << path;
  constexpr size_t kPiece = 16384;
  for (size_t at = 0; at < content.size();) {
    // A write may take fewer bytes than asked for, so `at` advances by what was written and the
    // loop repeats.
    ssize_t n = write(file, content.data() + at, std::min(kPiece, content.size() - at));
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  close(file);
}

// The log lines that report a change of the frame file's state.
std::vector<std::string> frame_state_lines(const std::vector<std::string>& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log)
    if (line.rfind("frame file ", 0) == 0) lines.push_back(line);
  return lines;
}

// One line per change of state: never the same state twice in a row.
::testing::AssertionResult once_per_change(const std::vector<std::string>& states) {
  // Only neighbouring entries are compared, so the same state may recur after a different one.
  for (size_t i = 1; i < states.size(); ++i)
    if (states[i] == states[i - 1])
      return ::testing::AssertionFailure() << "repeated at " << i << ": " << states[i];
  return ::testing::AssertionSuccess();
}

// Another process cuts and rewrites the frame file hundreds of times, alternating two
// frames: the preview survives every cut and then shows the last frame written.
TEST(PreviewProgram, SurvivesTheFrameFileRewrittenByTruncation) {
  PreviewRoot preview(kDouble);
  DeviceRoot& root = preview.root();
  const std::vector<std::string> frames = {as_text(random_frame(30)), as_text(random_frame(31))};
  root.write("/data/back.yuv", frames[0]);
  Child child = root.start(kProgram, {"0"});
  // Waiting for the first frame makes the rewrites happen while the preview is already showing
  // pictures.
  ASSERT_TRUE(mfx::test::eventually(
      [&] {
        return preview.shown_pixels() ==
               expected_picture(random_frame(30), 270, false, kDouble.xres, kDouble.yres);
      },
      120s))
      << root.logcat();

  constexpr int kRewrites = 401;  // odd: the last rewrite writes frames[1]
  for (int i = 1; i <= kRewrites; ++i) {
    rewrite_by_truncation(root.host("/data/back.yuv"), frames[i % 2]);
    // 401 rewrites 3 ms apart, plus the time spent writing, keep rewriting going for more than 1.2
    // s of the program's passes.
    std::this_thread::sleep_for(3ms);
  }
  ASSERT_TRUE(child.running()) << "the preview died while its frame file was rewritten; log:\n"
                               << root.logcat();
  const auto last = expected_picture(random_frame(31), 270, false, kDouble.xres, kDouble.yres);
  EXPECT_TRUE(mfx::test::eventually([&] { return preview.shown_pixels() == last; }, 120s));
  EXPECT_TRUE(child.running());
  child.signal(SIGTERM);
  ASSERT_TRUE(child.wait_for(30s).has_value());

  const auto states = frame_state_lines(camera_log(root.logcat()));
  EXPECT_TRUE(once_per_change(states));
  // Each rewrite can move the file's state at most twice (cut, then complete again), so 401
  // rewrites allow at most 802 state lines.
  EXPECT_LE(states.size(), 2u * kRewrites);
}

// Each change of the frame file in turn: a pass without a whole frame leaves the
// picture as it was, the next whole frame shows.
TEST(PreviewProgram, FollowsTheFrameFileThroughEveryKindOfChange) {
  // A single page means shown_page() is always 0, and every check reads the same page.
  PreviewRoot preview(kSingle);
  DeviceRoot& root = preview.root();
  const std::string path = root.host("/data/back.yuv");
  auto picture = [&](unsigned seed) {
    return expected_picture(random_frame(seed), 270, false, kSingle.xres, kSingle.yres);
  };
  auto shows = [&](unsigned seed) {
    const auto wanted = picture(seed);
    return mfx::test::eventually([&] { return preview.shown_pixels() == wanted; }, 120s);
  };
  // Searches the raw logcat text, prefix included, so the wanted line has to appear with its
  // trailing newline.
  auto logged = [&](const std::string& line) {
    return mfx::test::eventually([&] { return root.logcat().find(line) != std::string::npos; },
                                 120s);
  };

  root.write("/data/back.yuv", as_text(random_frame(40)));
  Child child = root.start(kProgram, {"0"});
  ASSERT_TRUE(shows(40)) << root.logcat();

  SCOPED_TRACE("rewritten one byte short");
  // One byte short of kFrameBytes, which the program should report as short.
  rewrite_by_truncation(path, as_text(random_frame(41)).substr(0, kFrameBytes - 1));
  ASSERT_TRUE(logged("frame file shorter than 460800 bytes, passes skipped\n")) << root.logcat();
  // Checked only once the log line is there, so the program has already had a pass over the short
  // file.
  EXPECT_EQ(preview.shown_pixels(), picture(40)) << "a short file changes nothing";

  SCOPED_TRACE("rewritten whole");
  rewrite_by_truncation(path, as_text(random_frame(42)));
  EXPECT_TRUE(shows(42));
  EXPECT_TRUE(logged("frame file whole again\n"));

  SCOPED_TRACE("rewritten longer");
  // 5000 extra bytes after a whole frame; only the first kFrameBytes bytes make up the picture.
  rewrite_by_truncation(path, as_text(random_frame(43)) + std::string(5000, '\x33'));
  EXPECT_TRUE(shows(43));

  SCOPED_TRACE("replaced by rename");
  mfx::test::write_file(path + ".new", as_text(random_frame(44)));
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_TRUE(shows(44));

  SCOPED_TRACE("removed");
  // ASSERT, since the file exists at this point and the "missing" line depends on its removal.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_TRUE(logged("frame file missing, passes skipped\n")) << root.logcat();
  EXPECT_EQ(preview.shown_pixels(), picture(44)) << "a missing file changes nothing";

  SCOPED_TRACE("created again");
  rewrite_by_truncation(path, as_text(random_frame(45)));
  EXPECT_TRUE(shows(45));

  EXPECT_TRUE(child.running());
  child.signal(SIGTERM);
  ASSERT_TRUE(child.wait_for(30s).has_value());
  const auto states = frame_state_lines(camera_log(root.logcat()));
  EXPECT_TRUE(once_per_change(states));
  // Exactly one "missing" line: the state is logged when it changes, not on every skipped pass.
  EXPECT_EQ(std::count(states.begin(), states.end(), "frame file missing, passes skipped"), 1);
}

// A frame of one colour on screens of odd width and height: the conversion reads the
// chroma planes where the scaler wrote them, so no pixel takes another colour.
TEST(PreviewProgram, OneColourOnOddScreens) {
  constexpr uint16_t kRed = 0xF800;  // luma 76, Cb 85, Cr 255
  // Odd sizes, one double- and one single-buffered, each with two bytes of row padding: 484 = 2 *
  // 241 + 2 and 480 = 2 * 239 + 2.
  for (const Geometry& geometry : {Geometry{241, 321, 484, true}, Geometry{239, 319, 480, false}}) {
    SCOPED_TRACE(std::to_string(geometry.xres) + "x" + std::to_string(geometry.yres));
    PreviewRoot preview(geometry);
    DeviceRoot& root = preview.root();
    // Luma of 76 over the first 307200 bytes, Cb of 85 from 307200 to 384000, and Cr of 255 from
    // there to 460800.
    std::string frame(kFrameBytes, char(76));
    std::fill(frame.begin() + 640 * 480, frame.begin() + 640 * 480 * 5 / 4, char(85));
    std::fill(frame.begin() + 640 * 480 * 5 / 4, frame.end(), char(255));
    root.write("/data/back.yuv", frame);
    Child child = root.start(kProgram, {"0"});
    // An empty pixel list would also count zero others, which is why the size is checked
    // separately after the stop.
    auto others = [&] {
      const auto pixels = preview.shown_pixels();
      return pixels.size() - std::count(pixels.begin(), pixels.end(), kRed);
    };
    // The first finished picture is whole: wait for it, then count.
    mfx::test::eventually([&] { return others() == 0; }, 60s);
    child.signal(SIGTERM);
    ASSERT_TRUE(child.wait_for(30s).has_value());
    // A full page of xres * yres pixels makes the zero count below meaningful.
    EXPECT_EQ(preview.shown_pixels().size(), static_cast<size_t>(geometry.xres) * geometry.yres);
    EXPECT_EQ(others(), 0u) << "pixels of another colour; log:\n" << root.logcat();
  }
}

// A non-null back_file only means that back.yuv is written, with back_bytes bytes of 0x10. The
// expected log lines are checked with in_order.
struct EndingCase {
  const char* name;
  std::vector<std::string> args;
  const char* back_file;  // content size of /data/back.yuv, or null
  size_t back_bytes;
  bool with_framebuffer;
  Geometry geometry;
  int exit_code;
  std::vector<std::string> log_in_order;
  bool backlight_on;
  bool stop_script_ran;
};

// In this table, exit code 0 goes with the stop script having run and 255 with it not having run;
// only "no id" leaves the backlight at 0.
const std::vector<EndingCase>& ending_cases() {
  static const std::vector<EndingCase> cases = {
      {"no id", {}, nullptr, 0, true, kDouble, 255, {"error no camera id"}, false, false},
      {"id 2",
       {"2"},
       nullptr,
       0,
       true,
       kDouble,
       0,
       {"start test camera id -1", "start test camera id 2", "double_buffering_camera1:1",
        "[camera_pthread:1951]enter camera_pthread g_Index:2 ", "Can not found yuv data",
        "pthread_exit: ", "###gr_exit_camera1"},
       true,
       true},
      {"back frame missing",
       {"0", "ignored"},
       nullptr,
       0,
       true,
       kSingle,
       0,
       {"start test camera id 0", "Can not found yuv data", "pthread_exit: ", "###gr_exit_camera1"},
       true,
       true},
      {"back frame short",
       {"0"},
       "short",
       1000,
       true,
       kDouble,
       0,
       {"yuv data shorter than 460800 bytes", "pthread_exit: ", "###gr_exit_camera1"},
       true,
       true},
      {"no framebuffer",
       {"0"},
       "frame",
       kFrameBytes,
       false,
       kDouble,
       255,
       {"camera1---gr_init", "cannot open fb0", "gr_fb_fd_camera1:-1", "###gr_exit_camera1",
        "munmap fail", "framebuffer not available, camera test ends"},
       true,
       false},
      {"framebuffer memory smaller than a page",
       {"0"},
       "frame",
       kFrameBytes,
       true,
       Geometry{240, 320, 512, false, 320 * 512 - 2},
       255,
       {"invalid fb0 geometry", "gr_fb_fd_camera1:-1"},
       true,
       false},
      // 256 rows of 2^24 + 512 bytes: 2^32 + 131072 bytes, which a 32-bit product
      // wraps to 131072, two pages of what the memory reports.
      {"line length that wraps 32 bits",
       {"0"},
       "frame",
       kFrameBytes,
       true,
       Geometry{240, 256, (1 << 24) + 512, true, 2 * 256 * 512},
       255,
       {"invalid fb0 geometry", "gr_fb_fd_camera1:-1"},
       true,
       false},
      {"rows shorter than the picture",
       {"0"},
       "frame",
       kFrameBytes,
       true,
       Geometry{240, 320, 400, true},
       255,
       {"invalid fb0 geometry", "gr_fb_fd_camera1:-1"},
       true,
       false},
  };
  return cases;
}

TEST(PreviewProgram, EndsWithTheRightStatus) {
  for (const EndingCase& c : ending_cases()) {
    SCOPED_TRACE(c.name);
    PreviewRoot preview(c.geometry, c.with_framebuffer);
    DeviceRoot& root = preview.root();
    if (c.back_file) root.write("/data/back.yuv", std::string(c.back_bytes, '\x10'));
    // Snapshot taken before the start, to show later that a run without an id leaves the
    // framebuffer as it was.
    const std::string before = c.with_framebuffer ? preview.framebuffer() : "";

    Child child = root.start(kProgram, c.args);
    // Every case has to end by itself within 120 s; no case sends a signal.
    auto status = child.wait_for(120s);
    ASSERT_TRUE(status.has_value()) << "still running; log:\n" << root.logcat();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, c.exit_code);

    const auto log = camera_log(root.logcat());
    EXPECT_TRUE(in_order(log, c.log_in_order)) << root.logcat();
    EXPECT_EQ(root.read(PreviewRoot::kBacklight), c.backlight_on ? "100\n" : "0\n");
    EXPECT_EQ(root.exists("/data/stop_camera.log"), c.stop_script_ran);
    if (c.stop_script_ran) {
      EXPECT_EQ(root.read("/data/stop_camera.log"), "stopped\n");
    }
    EXPECT_TRUE(preview.switches().empty()) << "no picture was ever finished";
    if (c.args.empty()) {
      // Without an id, the program's only log line is its error.
      EXPECT_EQ(log.size(), 1u);
      EXPECT_EQ(preview.framebuffer(), before) << "the framebuffer is not touched without an id";
    } else if (c.stop_script_ran) {
      // The stop sequence leaves the screen black.
      const std::string memory = preview.framebuffer();
      // Counts zero bytes across the first page_bytes() bytes, row padding included.
      EXPECT_EQ(std::count(memory.begin(), memory.begin() + c.geometry.page_bytes(), '\0'),
                static_cast<long>(c.geometry.page_bytes()));
    }
  }
}

TEST(PreviewProgram, NoBacklightNode) {
  PreviewRoot preview(kDouble);
  std::remove(preview.root().host(PreviewRoot::kBacklight).c_str());
  // Id 2 ends with code 0 without any frame, so the missing backlight node should change only the
  // message, not the exit status.
  Child child = preview.root().start(kProgram, {"2"});
  auto status = child.wait_for(120s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(child.stdout_text().find("Backlight control not support\n"), std::string::npos);
}

// The names outside callers look up, and nothing internal, in the dynamic symbol table.
TEST(PreviewProgram, ExportsItsNames) {
  // nm -D --defined-only lists the dynamic symbols the program defines; the name is the last
  // space-separated field of each line.
  Child nm = Child::spawn({"nm", "-D", "--defined-only", mfx::test::stage_path(kProgram)});
  auto status = nm.wait_for(60s);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->code, 0) << nm.stderr_text();
  std::set<std::string> names;
  std::istringstream in(nm.stdout_text());
  for (std::string line; std::getline(in, line);) names.insert(line.substr(line.rfind(' ') + 1));
  for (const char* name : {"yuv_rotate_90",
                           "yuv_rotate_270",
                           "mirror",
                           "YUV420p_to_rgb565",
                           "gr_init_camera1",
                           "gr_exit_camera1",
                           "gr_flip_camera1",
                           "gr_fill_blank_camera1",
                           "gr_fb_blank_camera1",
                           "gr_fb_width_camera1",
                           "gr_fb_height_camera1",
                           "gr_get_mem_buf",
                           "ui_update_screen_all",
                           "screen_request_update",
                           "redraw_screen",
                           "ft_camera_stop",
                           "ft_camera_back_preview",
                           "ft_camera_front_preview",
                           "mm_camera_evt_sub",
                           "alloc_memory",
                           "free_memory",
                           "fd",
                           "bufp",
                           "nv12buf_rot",
                           "I420_buf_scale",
                           "cam_buf_rgb",
                           "nv12buf",
                           "I420_buf"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  // These names must be absent from the dynamic symbol table.
  for (const char* name : {"yuv_rotate_180", "g_stop", "g_Index", "camera_pthread", "main"}) {
    EXPECT_EQ(names.count(name), 0u) << name;
  }
}

}  // namespace
