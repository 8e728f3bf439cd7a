// The counted-region markers; their addresses are what the counter looks for.
#include "count_markers.h"

extern "C" {
__attribute__((noinline, used)) void arm_count_begin() { asm volatile("" ::: "memory"); }
__attribute__((noinline, used)) void arm_count_end(const void* result) {
  asm volatile("" : : "r"(result) : "memory");
}
}
