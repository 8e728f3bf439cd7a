// Markers around the code whose ARM instructions are counted: the counter sums the
// instructions executed after arm_count_begin() returns and before arm_count_end()
// is entered. Each region prints one line "step<TAB>kind<TAB>divisor<TAB>anchor" to
// stdout after it ends, in region order, so the counter can name its counts.
#pragma once

#include <cstdio>

extern "C" {
// Defined in their own translation unit and never inlined, so the compiler moves no
// work of the region across them; `result` keeps the region's output alive.
void arm_count_begin();
void arm_count_end(const void* result);
}

namespace mfx::bench {

// Runs `work` once untimed (warm-up: first-touch faults, lazy binding), then once
// between the markers. `divisor` turns the count into a per-frame or per-record
// figure; `anchor` is a reference figure per unit measured elsewhere (0: none).
template <typename Work>
void count_region(const char* step, const char* kind, unsigned divisor, unsigned long anchor,
                  const void* result, Work&& work) {
  work();
  arm_count_begin();
  work();
  arm_count_end(result);
  std::printf("%s\t%s\t%u\t%lu\n", step, kind, divisor, anchor);
  std::fflush(stdout);
}

}  // namespace mfx::bench
