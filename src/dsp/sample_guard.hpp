// Keeps a non-finite sample from doing lasting harm: a kernel with memory
// (filter, convolver) would carry one NaN through its whole memory, and a
// float device would receive it as is. Such samples become 0.
//
// Real-time safe: no allocation, no lock; any thread.
#pragma once

#include <cmath>
#include <span>

namespace kv::dsp {

[[nodiscard]] inline float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

// Sets every NaN and infinite sample of `samples` to 0 (the float device
// output's counterpart of the integer path's NaN-to-0 conversion).
inline void scrub_non_finite_rt(std::span<float> samples) noexcept {
    for (float& s : samples) s = finite_or_zero(s);
}

}  // namespace kv::dsp
