// arm_count_trace: prints the instruction table of one bench program's run from the
// qemu-arm log (a file or a FIFO) and the region lines the program printed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "count_trace.h"

namespace {

constexpr char kUsage[] =
    "usage: arm_count_trace --begin PC --end PC [--labels FILE] [--profile N] [--raw] LOG\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t begin = 0, end = 0;
  const char* labels_path = nullptr;
  const char* log_path = nullptr;
  int profile = 0;
  bool raw = false;
  // A flag whose value is missing falls through to the last branch, because it starts with '-',
  // and ends the run with the usage and status 2.
  for (int i = 1; i < argc; ++i) {
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* arg = argv[i];
    const char* v = nullptr;
    if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!std::strcmp(arg, "--begin") && (v = value())) {
      // PCs are read as hex, and strtoul accepts an optional 0x prefix. Text that is not hex gives
      // 0, which the check after the loop rejects.
      begin = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
    } else if (!std::strcmp(arg, "--end") && (v = value())) {
      end = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
    } else if (!std::strcmp(arg, "--labels") && (v = value())) {
      labels_path = v;
    } else if (!std::strcmp(arg, "--profile") && (v = value())) {
      // A zero, negative or non-numeric value leaves profiling off; a positive N lists the top N
      // functions of each region.
      profile = std::atoi(v);
    } else if (!std::strcmp(arg, "--raw")) {
      raw = true;
    } else if (arg[0] != '-' && !log_path) {
      log_path = arg;
    } else {
      return usage();
    }
  }
  if (!begin || !end || !log_path) return usage();

  // The 1 MiB read buffer is set before open, while the file buffer has done no I/O. The log is
  // read once, front to back, so a FIFO works as well as a file.
  std::vector<char> buffer(1 << 20);
  std::ifstream log;
  log.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  log.open(log_path);
  if (!log) {
    std::fprintf(stderr, "arm_count_trace: cannot open %s\n", log_path);
    return 1;
  }
  mfx::bench::TraceCounts counts = mfx::bench::count_trace(log, begin, end, profile > 0);
  // A counting error ends the run with status 1 before anything is printed, even with --raw.
  if (!counts.error.empty()) {
    std::fprintf(stderr, "arm_count_trace: %s\n", counts.error.c_str());
    return 1;
  }
  // --raw prints one count per region, not divided by any divisor, and suppresses the table;
  // labels, when given, are still checked.
  if (raw) {
    for (const auto& region : counts.regions)
      std::printf("%llu\n", static_cast<unsigned long long>(region.instructions));
  }

  std::vector<mfx::bench::RegionLabel> labels;
  if (labels_path) {
    std::ifstream in(labels_path);
    std::string error;
    labels = mfx::bench::parse_labels(in, error);
    // The number of label lines must equal the number of regions, since the table pairs them by
    // position.
    if (!error.empty() || labels.size() != counts.regions.size()) {
      std::fprintf(stderr, "arm_count_trace: %s\n",
                   !error.empty() ? error.c_str()
                                  : ("the program printed " + std::to_string(labels.size()) +
                                     " region lines for " + std::to_string(counts.regions.size()) +
                                     " counted regions")
                                        .c_str());
      return 1;
    }
    if (!raw) std::fputs(mfx::bench::format_table(labels, counts.regions).c_str(), stdout);
  }
  // The profile prints even without labels, naming regions by 1-based number. For a region with no
  // instructions the percentage divides by 1 instead of 0.
  for (size_t r = 0; profile > 0 && r < counts.regions.size(); ++r) {
    const auto& region = counts.regions[r];
    if (r < labels.size()) {
      std::printf("\n%s, %s: %llu instructions\n", labels[r].step.c_str(), labels[r].kind.c_str(),
                  static_cast<unsigned long long>(region.instructions));
    } else {
      std::printf("\nregion %zu: %llu instructions\n", r + 1,
                  static_cast<unsigned long long>(region.instructions));
    }
    for (size_t f = 0; f < region.profile.size() && f < static_cast<size_t>(profile); ++f) {
      const auto& fn = region.profile[f];
      std::printf("  %12llu  %5.1f%%  %s\n", static_cast<unsigned long long>(fn.instructions),
                  100.0 * static_cast<double>(fn.instructions) /
                      static_cast<double>(region.instructions ? region.instructions : 1),
                  fn.name.c_str());
    }
  }
  return 0;
}
