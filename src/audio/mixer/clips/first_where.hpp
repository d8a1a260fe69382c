#pragma once

#include <cstddef>

namespace kv::audio {

// First index in [lo, hi) where `pred` holds, for a predicate that turns
// from false to true at most once. Most calls (a clip that covers the whole
// block) find it already true at `lo` or still false at the last index,
// which one test settles before any search.
template <class Pred>
std::size_t first_where(std::size_t lo, std::size_t hi, Pred pred) noexcept {
  if (lo >= hi || pred(lo)) return lo;
  if (!pred(hi - 1)) return hi;
  ++lo;
  --hi;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (pred(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace kv::audio
