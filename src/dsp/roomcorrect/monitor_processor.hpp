// The monitor output's correction stage as one finished object: both
// channels' correction, the crossfeed (a direct and a cross first-order
// section per side, with their eight filter states) and the mono amount,
// with the latency it adds. Built whole on the design job's thread, handed
// to the audio thread as one command, and freed on the collector.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/eq/biquad.hpp"
#include "dsp/roomcorrect/room_correction.hpp"

namespace kv::dsp {

// L'' = direct(L') + cross_gain x cross(R'), and the mirror for R''.
struct CrossfeedFilter {
    std::uint32_t enabled = 0;  // 0 or 1
    BiquadCoeffs direct = kPassThroughBiquad;
    BiquadCoeffs cross = kPassThroughBiquad;
    float cross_gain = 0.0f;  // 0..1
    std::array<float, 8> states{};
};

struct MonitorProcessor {
    CorrectionChannel left;
    CorrectionChannel right;
    CrossfeedFilter crossfeed;
    float mono_amount = 0.0f;  // 0..1: how far each side moves towards (L + R) / 2
    std::uint32_t latency_samples = 0;
};

}  // namespace kv::dsp
