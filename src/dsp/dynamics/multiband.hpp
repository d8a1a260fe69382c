// Multiband: the multiband kind's three-band compressor. Two fourth-order
// Linkwitz-Riley crossovers split each channel into bands that add back up
// to the input exactly; each band pair runs through its own CompressorState
// and an optional upward stage that lifts quiet bands.
//
// new_multiband allocates (off the audio thread); the setter and the
// per-sample function are real-time safe and run on the owning thread.
#pragma once

#include <array>

#include "dsp/dynamics/compressor.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

struct MultibandParams {
    double cross_low = 200.0;   // Hz
    double cross_high = 2000.0; // Hz
    double low_threshold = -24.0;
    double mid_threshold = -24.0;
    double high_threshold = -24.0;  // dB
    double ratio = 4.0;
    double makeup = 0.0;        // dB
    double mix = 1.0;
    double upward_ratio = 1.0;  // 1: no upward stage
    double upward_max_boost = 12.0;  // dB
};

// One second-order section in direct form I.
struct CrossoverSection {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
};

struct UpwardStage {
    double threshold = -24.0;  // dB
    double slope = 0.0;
    double max_boost = 12.0;   // dB
    double boost = 0.0;        // dB, state
    double fall_coef = 0.0;
    double rise_coef = 0.0;
};

struct Multiband {
    std::array<CompressorState, 3> bands;  // low, mid, high
    double sample_rate = 48000.0;
    double mix = 1.0;
    // Per channel (0 left, 1 right): two sections at each crossover.
    std::array<std::array<CrossoverSection, 2>, 2> lower{};
    std::array<std::array<CrossoverSection, 2>, 2> upper{};
    std::array<UpwardStage, 3> upward{};
};

// Built with the defaults of MultibandParams. Needs a rate of at least
// 40.82 Hz (0.49 * rate >= 20).
[[nodiscard]] Multiband new_multiband(double sample_rate);
void set_multiband_params(Multiband& mb, const MultibandParams& params) noexcept;
[[nodiscard]] StereoSample process_multiband_sample(Multiband& mb, float left, float right) noexcept;

}  // namespace kv::dsp
