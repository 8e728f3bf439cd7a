// Dynamic ARM instruction counts from qemu-arm's "-d in_asm,exec,nochain" log: the
// log lists each translated block ("IN:" and one line per guest instruction) and,
// at every execution of a block, a line "Trace 0: 0xHOST [a/PC/b/c] symbol". The
// count of a region is the sum over its Trace lines of the size of the block most
// recently translated at that PC.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace mfx::bench {

struct FunctionCount {
  std::string name;
  uint64_t instructions;
};

struct RegionCount {
  uint64_t instructions = 0;
  std::vector<FunctionCount> profile;  // largest first; empty unless asked for
};

struct TraceCounts {
  std::vector<RegionCount> regions;
  std::string error;  // set when the log cannot be counted (a block never listed)
};

// Counts the regions between executions of the block at `begin_pc` and of the block
// at `end_pc` (Thumb bit ignored; neither marker block is counted).
TraceCounts count_trace(std::istream& log, uint32_t begin_pc, uint32_t end_pc, bool profile);

// One line a bench program printed for a region: "step<TAB>kind<TAB>divisor<TAB>anchor".
struct RegionLabel {
  std::string step;
  std::string kind;
  unsigned divisor = 1;
  uint64_t anchor = 0;
};

// The labels, or an error text naming the first line that is not one.
std::vector<RegionLabel> parse_labels(std::istream& in, std::string& error);

// A table with one row per step and one column per kind (per unit: count / divisor),
// then the anchor, the first kind over the anchor, and the first kind over each other
// kind. Labels and counts pair up in order.
std::string format_table(const std::vector<RegionLabel>& labels,
                         const std::vector<RegionCount>& counts);

}  // namespace mfx::bench
