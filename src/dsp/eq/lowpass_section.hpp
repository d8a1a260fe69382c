// A low-pass biquad section (the cookbook form) from the cosine and sine of
// the cutoff's angle; `two_q` is twice the section's Q. The analysers'
// anti-alias filters cascade two of them.
#pragma once

#include "dsp/eq/biquad.hpp"

namespace kv::dsp {

inline BiquadCoeffs lowpass_section(float c, float s, float two_q) noexcept {
    const float alpha = s / two_q;
    const float a0 = 1.0F + alpha;
    const float b0 = (1.0F - c) / 2.0F / a0;
    return {b0, (1.0F - c) / a0, b0, -2.0F * c / a0, (1.0F - alpha) / a0};
}

}  // namespace kv::dsp
