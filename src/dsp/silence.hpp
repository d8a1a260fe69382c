// Exact silence: every sample +0.0. Stages whose result on such a block is
// known (meters read 0, a scope fills with 0) skip their per-sample loop;
// -0.0 and denormals are not silence here, so those blocks take the loop
// and its result stays bit for bit what the loop gives.
//
// Real-time safe; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv::dsp {

// The OR of the bit patterns, eight samples a step as four 64-bit words:
// about a tenth of the meter loop it stands in for.
[[nodiscard]] inline bool all_plus_zero(const float* x, std::size_t n) noexcept {
    std::uint64_t bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w[4];
        std::memcpy(w, x + i, sizeof w);
        bits |= (w[0] | w[1]) | (w[2] | w[3]);
    }
    for (; i < n; ++i) bits |= std::bit_cast<std::uint32_t>(x[i]);
    return bits == 0;
}

}  // namespace kv::dsp
