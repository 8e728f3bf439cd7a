// The ARM instruction counter over small qemu-arm logs written here.
#include <gtest/gtest.h>

#include <sstream>

#include "count_trace.h"

namespace {

using mfx::bench::count_trace;

// The low bit of each address marks Thumb code. The log lists the marker blocks at 0x10474 and
// 0x10478, one below each, and the test expects regions to be found from them.
constexpr uint32_t kBegin = 0x10475;  // Thumb symbol addresses, as nm prints them
constexpr uint32_t kEnd = 0x10479;

// Blocks: begin marker (1), end marker (1), loop body at 0x1034c (3, later
// retranslated with 2), tail at 0x10360 (2, in another function).
const char* const kLog =
    "----------------\n"
    "IN: arm_count_begin\n"
    "0x00010474:  4770       bx       lr\n"
    "\n"
    "IN: arm_count_end\n"
    "0x00010478:  4770       bx       lr\n"
    "\n"
    "IN: main\n"
    "0x0001034c:  9a01       ldr      r2, [sp, #4]\n"
    "0x0001034e:  441a       add      r2, r3\n"
    "0x00010350:  f8d3 2000  ldr.w    r2, [r3]\n"
    "\n"
    "IN: helper\n"
    "0x00010360:  3301       adds     r3, #1\n"
    "0x00010362:  4770       bx       lr\n"
    "\n"
    "Trace 0: 0x7f0000000100 [00800480/0001034c/00000000/00000200] main\n"  // before: not counted
    "Trace 0: 0x7f0000000000 [00800480/00010474/00000000/00000200] arm_count_begin\n"
    "Trace 0: 0x7f0000000100 [00800480/0001034c/00000000/00000200] main\n"
    "Trace 0: 0x7f0000000100 [00800480/0001034c/00000000/00000200] main\n"
    "Trace 0: 0x7f0000000200 [00800480/00010360/00000000/00000200] helper\n"
    "Trace 0: 0x7f0000000300 [00800480/00010478/00000000/00000200] arm_count_end\n"
    "Trace 0: 0x7f0000000200 [00800480/00010360/00000000/00000200] helper\n"  // between regions
    "IN: main\n"
    "0x0001034c:  9a01       ldr      r2, [sp, #4]\n"
    "0x0001034e:  441a       add      r2, r3\n"
    "\n"
    "Trace 0: 0x7f0000000000 [00800480/00010474/00000000/00000200] arm_count_begin\n"
    "Trace 0: 0x7f0000000400 [00800480/0001034c/00000000/00000200] main\n"
    "Trace 0: 0x7f0000000300 [00800480/00010478/00000000/00000200] arm_count_end\n";

// Region 0: main's block of 3 runs twice and helper's block of 2 runs once, so 3 + 3 + 2 = 8. The
// marker blocks add nothing of their own, and the main trace before the begin marker and the
// helper trace between regions fall outside.
TEST(CountTrace, SumsTheLatestBlockSizesBetweenTheMarkersOnly) {
  std::istringstream log(kLog);
  auto counts = count_trace(log, kBegin, kEnd, true);
  ASSERT_EQ(counts.error, "");
  ASSERT_EQ(counts.regions.size(), 2u);
  EXPECT_EQ(counts.regions[0].instructions, 3u + 3u + 2u);
  // The second IN: main listing gives 0x1034c two instructions, and the execution after it is
  // counted at that size, not at the first listing's 3.
  EXPECT_EQ(counts.regions[1].instructions, 2u);  // the retranslated block's size
  // The profile splits region 0 by the function name on each trace line: main 2 × 3 = 6, helper 2.
  ASSERT_EQ(counts.regions[0].profile.size(), 2u);
  EXPECT_EQ(counts.regions[0].profile[0].name, "main");
  EXPECT_EQ(counts.regions[0].profile[0].instructions, 6u);
  EXPECT_EQ(counts.regions[0].profile[1].name, "helper");
  EXPECT_EQ(counts.regions[0].profile[1].instructions, 2u);
}

// One case executes a block address that no IN: listing ever gave. The other opens a region with
// the begin marker and ends the log before any end marker.
TEST(CountTrace, LogsThatCannotBeCountedAreErrors) {
  struct Case {
    const char* log;
    const char* error;
  } cases[] = {
      {"Trace 0: 0x1 [0/00010474/0/0] b\nTrace 0: 0x1 [0/00020000/0/0] x\n",
       "block at 0x20000 executed but never listed"},
      {"Trace 0: 0x1 [0/00010474/0/0] b\n", "the log ended inside a region"},
  };
  for (const auto& c : cases) {
    std::istringstream log(c.log);
    EXPECT_EQ(count_trace(log, kBegin, kEnd, false).error, c.error) << c.log;
  }
}

// Each label line gives step, column, divisor and anchor. Instructions are divided by the divisor
// and rounded. An anchor of 0 shows as '-', and a step with no plain column gets '-' under plain
// and both ratios.
TEST(CountTrace, TableGivesPerUnitFiguresAndRatios) {
  std::istringstream lines(
      "turn\town\t2\t300\n"
      "turn\tplain\t2\t0\n"
      "copy\town\t1\t0\n");
  std::string error;
  auto labels = mfx::bench::parse_labels(lines, error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(labels.size(), 3u);
  std::vector<mfx::bench::RegionCount> counts(3);
  counts[0].instructions = 601;  // 300.5 per unit, rounded to 301
  // 1204 / 2 = 602 in turn's plain column.
  counts[1].instructions = 1204;
  counts[2].instructions = 1000;
  // For turn, own/anchor is 301 / 300 = 1.003, shown as 1.00, and own/plain is 301 / 602 = 0.50.
  // Copy's 1000 / 1 gains a thousands separator.
  EXPECT_EQ(mfx::bench::format_table(labels, counts),
            "step    own  plain  anchor  own/anchor  own/plain\n"
            "turn    301    602     300        1.00       0.50\n"
            "copy  1,000      -       -           -          -\n");

  // A divisor of 0 is refused, and the error names the line, counted from 1.
  std::istringstream bad("turn\town\t0\t1\n");
  mfx::bench::parse_labels(bad, error);
  EXPECT_EQ(error, "label line 1 has a bad divisor or anchor");
}

}  // namespace
