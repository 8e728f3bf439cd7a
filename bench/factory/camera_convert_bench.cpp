// Camera preview and snapshot routines against their libyuv counterparts, and the
// preview pass from its frame file read whole against the same pass on a mapping of
// the file; prints own/libyuv and read/mapped ratios of CPU time after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libyuv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame_convert.h"
#include "frame_file.h"
#include "frame_sizes.h"
#include "snapshot_convert.h"

namespace {

using namespace mfx::bench;

// Fixed seed 5, so every benchmark and every run sees the same bytes, each the low 8 bits of one
// generator output.
std::vector<uint8_t> random_bytes(size_t size) {
  std::mt19937 generator(5);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// I420 plane pointers of a w x h frame in one buffer.
struct Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
};
// Y takes w*h bytes, then U and V (w/2)*(h/2) each; for 4x2 that puts U at 8 and V at 10.
Planes planes(uint8_t* frame, int w, int h) {
  return {frame, frame + w * h, frame + w * h + (w / 2) * (h / 2)};
}

// Counts the source size per iteration, so rates compare by input bytes.
void set_bytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <int Degrees>
void BM_Rotate_own(benchmark::State& state) {
  auto src = random_bytes(mfx::camera::kFrameBytes);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    // Degrees is a constant, so just one of these calls runs in each instantiation.
    if (Degrees == 90) yuv_rotate_90(dst.data(), src.data(), kFrameW, kFrameH);
    if (Degrees == 180) yuv_rotate_180(dst.data(), src.data(), kFrameW, kFrameH);
    if (Degrees == 270) yuv_rotate_270(dst.data(), src.data(), kFrameW, kFrameH);
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(state, src.size());
}

template <int Degrees>
void BM_Rotate_libyuv(benchmark::State& state) {
  auto src = random_bytes(mfx::camera::kFrameBytes);
  std::vector<uint8_t> dst(src.size());
  // A quarter turn swaps width and height, so the destination is laid out kFrameH wide and kFrameW
  // high, with that width as its strides.
  const bool quarter = Degrees != 180;
  Planes s = planes(src.data(), kFrameW, kFrameH);
  Planes d = quarter ? planes(dst.data(), kFrameH, kFrameW) : planes(dst.data(), kFrameW, kFrameH);
  const int dst_w = quarter ? kFrameH : kFrameW;
  const auto mode = Degrees == 90    ? libyuv::kRotate90
                    : Degrees == 180 ? libyuv::kRotate180
                                     : libyuv::kRotate270;
  for (auto _ : state) {
    // Chroma strides are half of each side's luma width.
    libyuv::I420Rotate(s.y, kFrameW, s.u, kFrameW / 2, s.v, kFrameW / 2, d.y, dst_w, d.u, dst_w / 2,
                       d.v, dst_w / 2, kFrameW, kFrameH, mode);
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(state, src.size());
}

void BM_Mirror_own(benchmark::State& state) {
  auto frame = random_bytes(mfx::camera::kFrameBytes);
  for (auto _ : state) {
    // Works in place, so each iteration mirrors the previous result.
    mirror(frame.data(), kFrameH, kFrameW);
    benchmark::DoNotOptimize(frame.data());
  }
  set_bytes(state, frame.size());
}

void BM_Mirror_libyuv(benchmark::State& state) {
  auto src = random_bytes(mfx::camera::kFrameBytes);
  std::vector<uint8_t> dst(src.size());
  // Planes laid out kFrameH wide and kFrameW high, the shape after a quarter turn, with the same
  // dimension order passed to mirror above.
  Planes s = planes(src.data(), kFrameH, kFrameW);
  Planes d = planes(dst.data(), kFrameH, kFrameW);
  for (auto _ : state) {
    libyuv::I420Mirror(s.y, kFrameH, s.u, kFrameH / 2, s.v, kFrameH / 2, d.y, kFrameH, d.u,
                       kFrameH / 2, d.v, kFrameH / 2, kFrameH, kFrameW);
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(state, src.size());
}

void BM_Rgb565_own(benchmark::State& state) {
  // I420 at screen size, 1.5 bytes per pixel; the output is one 16-bit value per pixel.
  auto src = random_bytes(kScreenW * kScreenH * 3 / 2);
  std::vector<uint16_t> dst(kScreenW * kScreenH);
  for (auto _ : state) {
    YUV420p_to_rgb565(src.data(), dst.data(), kScreenW, kScreenH);
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(state, src.size());
}

void BM_Rgb565_libyuv(benchmark::State& state) {
  auto src = random_bytes(kScreenW * kScreenH * 3 / 2);
  std::vector<uint16_t> dst(kScreenW * kScreenH);
  Planes s = planes(src.data(), kScreenW, kScreenH);
  for (auto _ : state) {
    // The RGB565 stride is in bytes, two per pixel.
    libyuv::I420ToRGB565(s.y, kScreenW, s.u, kScreenW / 2, s.v, kScreenW / 2,
                         reinterpret_cast<uint8_t*>(dst.data()), kScreenW * 2, kScreenW, kScreenH);
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(state, src.size());
}

void BM_Nv12ToBgr_own(benchmark::State& state) {
  // Input size from nv12_buffer_bytes; the libyuv call reads the interleaved chroma from offset
  // kSnapW*kSnapH.
  auto src = random_bytes(static_cast<size_t>(mfx::camera::nv12_buffer_bytes(kSnapW, kSnapH)));
  // Three bytes per pixel out.
  std::vector<uint8_t> dst(kSnapW * kSnapH * 3);
  for (auto _ : state) {
    convert_nv12_to_bgr(kSnapW, kSnapH, src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(state, src.size());
}

void BM_Nv12ToBgr_libyuv(benchmark::State& state) {
  auto src = random_bytes(static_cast<size_t>(mfx::camera::nv12_buffer_bytes(kSnapW, kSnapH)));
  std::vector<uint8_t> dst(kSnapW * kSnapH * 3);
  for (auto _ : state) {
    // Negative height: bottom row first, as the snapshot stores it.
    libyuv::NV12ToRGB24(src.data(), kSnapW, src.data() + kSnapW * kSnapH, kSnapW, dst.data(),
                        kSnapW * 3, kSnapW, -kSnapH);
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(state, src.size());
}

// The preview pass: turn 270, (flip for the front camera), scale to the screen, RGB565.
template <bool Front>
void BM_PreviewPass_own(benchmark::State& state) {
  auto frame = random_bytes(mfx::camera::kFrameBytes);
  // Intermediate buffers allocated once, outside the timed loop.
  std::vector<uint8_t> turned(mfx::camera::kFrameBytes);
  std::vector<uint8_t> scaled(
      static_cast<size_t>(mfx::camera::scaled_frame_bytes(kScreenW, kScreenH)));
  std::vector<uint16_t> rgb(kScreenW * kScreenH);
  for (auto _ : state) {
    // Rotation fixed at 270; Front picks the front-camera variant per registered instantiation.
    mfx::camera::preview_pass(frame.data(), turned.data(), scaled.data(), rgb.data(), 270, Front,
                              kScreenW, kScreenH);
    benchmark::DoNotOptimize(rgb.data());
  }
  set_bytes(state, frame.size());
}

template <bool Front>
void BM_PreviewPass_libyuv(benchmark::State& state) {
  auto frame = random_bytes(mfx::camera::kFrameBytes);
  std::vector<uint8_t> turned(mfx::camera::kFrameBytes);
  // Extra target for the mirror step, used only when Front is true.
  std::vector<uint8_t> flipped(mfx::camera::kFrameBytes);
  std::vector<uint8_t> scaled(kScreenW * kScreenH * 3 / 2);
  std::vector<uint16_t> rgb(kScreenW * kScreenH);
  Planes s = planes(frame.data(), kFrameW, kFrameH);
  Planes t = planes(turned.data(), kFrameH, kFrameW);
  Planes f = planes(flipped.data(), kFrameH, kFrameW);
  Planes d = planes(scaled.data(), kScreenW, kScreenH);
  // After the 270 turn the frame is kFrameH wide and kFrameW high.
  constexpr int tw = kFrameH;
  constexpr int th = kFrameW;
  for (auto _ : state) {
    libyuv::I420Rotate(s.y, kFrameW, s.u, kFrameW / 2, s.v, kFrameW / 2, t.y, tw, t.u, tw / 2, t.v,
                       tw / 2, kFrameW, kFrameH, libyuv::kRotate270);
    // Without Front the scaler reads the turned frame directly.
    Planes in = t;
    if (Front) {
      libyuv::I420Mirror(t.y, tw, t.u, tw / 2, t.v, tw / 2, f.y, tw, f.u, tw / 2, f.v, tw / 2, tw,
                         th);
      in = f;
    }
    // Linear filter from the turned size down to the screen size.
    libyuv::I420Scale(in.y, tw, in.u, tw / 2, in.v, tw / 2, tw, th, d.y, kScreenW, d.u,
                      kScreenW / 2, d.v, kScreenW / 2, kScreenW, kScreenH, libyuv::kFilterLinear);
    libyuv::I420ToRGB565(d.y, kScreenW, d.u, kScreenW / 2, d.v, kScreenW / 2,
                         reinterpret_cast<uint8_t*>(rgb.data()), kScreenW * 2, kScreenW, kScreenH);
    benchmark::DoNotOptimize(rgb.data());
  }
  set_bytes(state, frame.size());
}

// A frame file on the temporary file system, removed at the end.
class TempFrameFile {
 public:
  TempFrameFile() {
    // mkstemp needs the trailing XXXXXX, which it replaces in path_ before opening the file.
    path_ = (std::filesystem::temp_directory_path() / "camera_bench_XXXXXX").string();
    int file = mkstemp(path_.data());
    // On failure ok_ stays false, which every file benchmark checks before running.
    if (file < 0) return;
    auto frame = random_bytes(mfx::camera::kFrameBytes);
    // ok_ only when one write took the whole frame.
    ok_ = write(file, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    close(file);
  }
  // Removes the file when the benchmark returns, after the mapping has been unmapped.
  ~TempFrameFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// The pass as it ran on a shared mapping of the frame file: the file's size checked
// with fstat, then the mapping turned, scaled and converted.
void BM_FilePass_mapped(benchmark::State& state) {
  TempFrameFile source;
  const int file = open(source.path(), O_RDONLY | O_CLOEXEC);
  // A failed open skips mmap and counts as a failed mapping.
  void* mapping = file < 0
                      ? MAP_FAILED
                      : mmap(nullptr, mfx::camera::kFrameBytes, PROT_READ, MAP_SHARED, file, 0);
  // Either a bad temp file or no mapping skips the run, closing the descriptor if it was opened.
  if (!source.ok() || mapping == MAP_FAILED) {
    if (file >= 0) close(file);
    state.SkipWithError("cannot map the frame file");
    return;
  }
  const auto* frame = static_cast<const uint8_t*>(mapping);
  std::vector<uint8_t> turned(mfx::camera::kFrameBytes);
  std::vector<uint8_t> scaled(
      static_cast<size_t>(mfx::camera::scaled_frame_bytes(kScreenW, kScreenH)));
  std::vector<uint16_t> rgb(kScreenW * kScreenH);
  for (auto _ : state) {
    struct stat info;
    // The fstat is inside the timed loop, so its cost is part of each pass; a file shorter than a
    // frame skips the pass but the iteration still counts.
    if (fstat(file, &info) == 0 && info.st_size >= mfx::camera::kFrameBytes) {
      mfx::camera::preview_pass(frame, turned.data(), scaled.data(), rgb.data(), 270, false,
                                kScreenW, kScreenH);
    }
    benchmark::DoNotOptimize(rgb.data());
  }
  // Unmapped and closed before set_bytes and before source removes the file.
  munmap(mapping, mfx::camera::kFrameBytes);
  close(file);
  set_bytes(state, mfx::camera::kFrameBytes);
}

// The pass as it runs now: the frame file read whole into the program's buffer
// (path checked, then pread), then turned, scaled and converted.
void BM_FilePass_read(benchmark::State& state) {
  TempFrameFile source;
  // Opened once; each iteration only reads.
  mfx::camera::FrameFile file(source.path());
  if (!source.ok() || !file.open()) {
    state.SkipWithError("cannot open the frame file");
    return;
  }
  std::vector<uint8_t> frame(mfx::camera::kFrameBytes);
  std::vector<uint8_t> turned(mfx::camera::kFrameBytes);
  std::vector<uint8_t> scaled(
      static_cast<size_t>(mfx::camera::scaled_frame_bytes(kScreenW, kScreenH)));
  std::vector<uint16_t> rgb(kScreenW * kScreenH);
  for (auto _ : state) {
    // The pass runs only when read reports a whole frame; any other status leaves rgb as it was
    // and the iteration still counts.
    if (file.read(frame.data(), mfx::camera::kFrameBytes) == mfx::camera::FrameStatus::kWhole) {
      mfx::camera::preview_pass(frame.data(), turned.data(), scaled.data(), rgb.data(), 270, false,
                                kScreenW, kScreenH);
    }
    benchmark::DoNotOptimize(rgb.data());
  }
  // Counts one frame per iteration whatever read returned.
  set_bytes(state, mfx::camera::kFrameBytes);
}

// The frame read alone, what the pass pays for not reading a mapping.
void BM_FrameRead(benchmark::State& state) {
  TempFrameFile source;
  mfx::camera::FrameFile file(source.path());
  if (!source.ok() || !file.open()) {
    state.SkipWithError("cannot open the frame file");
    return;
  }
  std::vector<uint8_t> frame(mfx::camera::kFrameBytes);
  for (auto _ : state) {
    // Keeps the read's status observable so the call is not discarded.
    benchmark::DoNotOptimize(file.read(frame.data(), mfx::camera::kFrameBytes));
    benchmark::DoNotOptimize(frame.data());
  }
  set_bytes(state, mfx::camera::kFrameBytes);
}

// Each name is '<case>/<side>', split at the last slash by RatioReporter to pair own with libyuv
// and read with mapped.
BENCHMARK(BM_Rotate_own<90>)->Name("Rotate90/own");
BENCHMARK(BM_Rotate_libyuv<90>)->Name("Rotate90/libyuv");
BENCHMARK(BM_Rotate_own<180>)->Name("Rotate180/own");
BENCHMARK(BM_Rotate_libyuv<180>)->Name("Rotate180/libyuv");
BENCHMARK(BM_Rotate_own<270>)->Name("Rotate270/own");
BENCHMARK(BM_Rotate_libyuv<270>)->Name("Rotate270/libyuv");
BENCHMARK(BM_Mirror_own)->Name("Mirror/own");
BENCHMARK(BM_Mirror_libyuv)->Name("Mirror/libyuv");
BENCHMARK(BM_Rgb565_own)->Name("Rgb565_720x1280/own");
BENCHMARK(BM_Rgb565_libyuv)->Name("Rgb565_720x1280/libyuv");
BENCHMARK(BM_Nv12ToBgr_own)->Name("Nv12ToBgr_1280x960/own");
BENCHMARK(BM_Nv12ToBgr_libyuv)->Name("Nv12ToBgr_1280x960/libyuv");
BENCHMARK(BM_PreviewPass_own<false>)->Name("PreviewPassBack/own");
BENCHMARK(BM_PreviewPass_libyuv<false>)->Name("PreviewPassBack/libyuv");
BENCHMARK(BM_PreviewPass_own<true>)->Name("PreviewPassFront/own");
BENCHMARK(BM_PreviewPass_libyuv<true>)->Name("PreviewPassFront/libyuv");
BENCHMARK(BM_FilePass_mapped)->Name("FilePassBack/mapped");
BENCHMARK(BM_FilePass_read)->Name("FilePassBack/read");
// FrameRead has no /mapped or /libyuv partner, so it shows in the table but in neither ratio list.
BENCHMARK(BM_FrameRead)->Name("FrameRead/read");

// Console table plus the ratio of each pair, by name: "<case>/own" over "<case>/libyuv",
// "<case>/read" over "<case>/mapped".
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The console line prints first; each run that did not fail is then filed by its name split at
  // the last slash, Rotate90/own into times_["Rotate90"]["own"].
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the case; a single run stands for itself.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      std::string name = run.run_name.str();
      size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      // operator[] creates either level at 0 when absent.
      double& slot = times_[name.substr(0, slash)][name.substr(slash + 1)];
      // A median always replaces the slot; a plain run only fills an empty one, so with
      // repetitions the first repetition holds until the median arrives.
      if (median || slot == 0) slot = run.GetAdjustedCPUTime();
    }
  }
  // Ratio lists follow the whole table, cases in name order.
  void Finalize() override {
    ConsoleReporter::Finalize();
    print_ratios("own", "libyuv");
    print_ratios("read", "mapped");
  }

 private:
  // A case missing either side, or with a reference time of 0 or less, is skipped; the header
  // comes once, before the first row, and not at all if no case has both.
  void print_ratios(const std::string& measured, const std::string& reference) {
    bool header = false;
    for (const auto& [name, pair] : times_) {
      auto top = pair.find(measured);
      auto bottom = pair.find(reference);
      if (top == pair.end() || bottom == pair.end() || bottom->second <= 0) continue;
      if (!header) std::printf("\n%-24s %12s\n", "case", (measured + "/" + reference).c_str());
      header = true;
      // Above 1 means the measured side took more CPU time: 3.0 against 2.0 prints 1.50.
      std::printf("%-24s %12.2f\n", name.c_str(), top->second / bottom->second);
    }
  }

  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown arguments end the program with status 2.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  RatioReporter reporter;
  // Finalize, and with it the ratio lists, runs through this reporter at the end of the runs.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
