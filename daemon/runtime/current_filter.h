// The collector's newest filter: the socket relay writes it, and a connection sends it
// to its client as soon as the client has registered.
#pragma once

#include <cstdint>

#include "codec/records.h"
#include "runtime/guarded.h"

namespace tally {

using CurrentFilter = Shared<FilterFrame>;

// What NC, ND and NE hold before the collector has sent a filter.
inline constexpr std::uint64_t kInitialFilterValue = 2147483647;

inline CurrentFilter make_current_filter() {
  return make_shared_guarded<FilterFrame>(
      FilterFrame{kInitialFilterValue, kInitialFilterValue, kInitialFilterValue});
}

}  // namespace tally
