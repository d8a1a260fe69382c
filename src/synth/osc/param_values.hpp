// The value helpers the oscillator setters store through: clamp to 0..1,
// fractional part and byte reading, each with NaN read as 0.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kv::synth {

inline float c01(float x) noexcept { return std::isnan(x) ? 0.0F : std::clamp(x, 0.0F, 1.0F); }

// x − floor(x); a value too large to carry a fraction is kept.
inline float fracf(float x) noexcept {
  if (!std::isfinite(x)) return 0.0F;
  if (std::fabs(x) >= 8388608.0F) return x;
  return x - std::floor(x);
}

// min(max(x, 0), 255) truncated.
inline std::uint32_t byte_of(float x) noexcept {
  if (std::isnan(x)) return 0;
  return static_cast<std::uint32_t>(std::min(std::max(x, 0.0F), 255.0F));
}

}  // namespace kv::synth
