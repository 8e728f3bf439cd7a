// The sample record of the codec benchmarks and instruction counts, so that their
// figures speak of the same bytes.
#pragma once

#include <cstdint>
#include <utility>

#include "codec/records.h"

namespace tally::bench {

// A realistic record of about 440 bytes as JSON: every field kind (text, bool, u8, i8,
// u16, u32, i32, u64, f64, a list of triples, a triple of doubles, null), escapes and
// non-ASCII text, varying with the index.
inline ClientMessage sample_message(std::uint64_t i) {
  ClientPayload p{.Name = "radio.cell.measurement"};
  if (i % 3 != 0) p.DT = "2024-03-05T07:08:09.120Z";
  p.DI1 = "LTE";
  p.DI2 = "Bänd 20 \"800\" MHz";
  p.DI3 = "operator\tline\n2";
  p.LI1 = static_cast<std::uint32_t>(4000000000u - i);
  p.LI4 = 65535;
  p.LI5 = -97.25 + static_cast<double>(i) * 0.01;
  p.LI6 = 0.1;
  p.LI7 = (i & 1) != 0;
  p.SI1 = 12;
  p.TI1 = -1200 - static_cast<std::int32_t>(i);
  p.RI3 = -90;
  p.RI6 = 40;
  p.RI9 = "cell-id/\\310";
  p.RI15 = field::U32Triples{{310, 260, 4294967295u},
                             {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1),
                              static_cast<std::uint32_t>(i + 2)}};
  p.OI1 = field::F64Triple{48.137154, 11.576124, 519.5};
  p.VI5 = 18446744073709551615u - i;
  p.NE7 = "√2 ≈ 1.414, Ünïcode ✓";
  return ClientMessage{1709622489000ull + i, i + 1, std::move(p)};
}

}  // namespace tally::bench
