// The low cuts whose single-precision designs used to put a pole on or
// outside the unit circle: corners of 4 to 20 Hz at 44.1 to 384 kHz (2x and 4x
// oversampling make such rates ordinary), every slope. Shared by the EQ band
// and room-correction tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "dsp/eq/biquad.hpp"

namespace kv::dsp::test {

struct LowCutCase {
    float freq;
    float rate;
    float slope;  // dB per octave: 12 per section
};

inline std::vector<LowCutCase> low_cut_cases() {
    std::vector<LowCutCase> out;
    for (float rate : {44100.0f, 96000.0f, 192000.0f, 384000.0f}) {
        for (float freq : {4.0f, 7.0f, 10.0f, 14.5f, 20.0f}) {
            for (int sections = 1; sections <= 8; ++sections) {
                out.push_back({freq, rate, 12.0f * static_cast<float>(sections)});
            }
        }
    }
    return out;
}

// The Butterworth high-pass cascade as a single-precision design computes it
// (cos w0 in float): finite coefficients whose poles can sit outside the
// unit circle, as a room-correction design could hand them over.
inline std::vector<BiquadCoeffs> float_high_pass_cascade(const LowCutCase& c) {
    const auto n = static_cast<std::size_t>(std::lround(c.slope / 12.0f));
    const float w0 = 6.2831855f * c.freq / c.rate;
    const float cs = std::cos(w0);
    const float sn = std::sin(w0);
    std::vector<BiquadCoeffs> out;
    for (std::size_t k = 0; k < n; ++k) {
        const float qk = 1.0f / (2.0f * std::cos(static_cast<float>(2 * k + 1) * 3.1415927f /
                                                 (4.0f * static_cast<float>(n))));
        const float alpha = sn / (2.0f * qk);
        const float a0 = 1.0f + alpha;
        out.push_back({(1.0f + cs) / 2.0f / a0, -(1.0f + cs) / a0, (1.0f + cs) / 2.0f / a0,
                       -2.0f * cs / a0, (1.0f - alpha) / a0});
    }
    return out;
}

}  // namespace kv::dsp::test
