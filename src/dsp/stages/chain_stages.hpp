// Small stages of the effect chain: the smoothed gain stage (input and gain
// kinds), the notch and the clean preamp. Plain state, caller-owned; nothing
// here allocates, so every function is real-time safe.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "dsp/eq/biquad.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

// A gain in dB followed in 0.1 dB steps with 5 ms smoothing.
struct GainStage {
    float current = 1.0F;
    float target = 1.0F;
    std::int32_t key = std::numeric_limits<std::int32_t>::min();  // tenths of a dB
    float coeff = 0.0F;
    float coeff_rate = 0.0F;
};

// One step of the law for one sample; returns the smoothed gain.
float step_gain_stage(GainStage& g, float gain_db, float sample_rate) noexcept;

// The stage at `gain_db` at once, with no glide from its present gain (a
// value that is not finite leaves it as it is).
void snap_gain_stage(GainStage& g, float gain_db) noexcept;

// A peaking filter whose frequency and gain glide (6 ms) and whose Q is
// followed too; the filter is redesigned every 128th call.
struct NotchStage {
    BiquadCoeffs coeffs{kPassThroughBiquad};
    BiquadState left{};
    BiquadState right{};
    float freq = 0.0F;
    float gain_db = 0.0F;
    float q = 1.0F;
    float gain = 1.0F;
    std::uint32_t counter = 0;
    bool initialised = false;
};

// Moves the smoothed values one sample towards the targets (snapping on the
// first use) and redesigns every 128th call.
void update_notch_coeffs(NotchStage& n, float freq, float q, float gain_db, float sample_rate) noexcept;
[[nodiscard]] StereoSample process_notch_sample(NotchStage& n, float left, float right) noexcept;

struct PreampStage {
    float rate = 48000.0F;  // the working rate
    float ceiling_gain = 0.98F;
    float trim_gain = 1.0F;
    float pre_gain = 1.0F;
    float post_gain = 1.0F;
    float c2 = 0.0F;
    float c3 = 0.0F;
    std::array<BiquadCoeffs, 3> coeffs{kPassThroughBiquad, kPassThroughBiquad, kPassThroughBiquad};
    std::array<BiquadState, 3> left{};
    std::array<BiquadState, 3> right{};
    float knee = 0.9016F;
    float soft = 0.0784F;
    float held = 0.0F;
    float decay = 0.0F;
    // Change detection: NaN forces the first refresh to design.
    float cached_drive = std::numeric_limits<float>::quiet_NaN();
    float cached_trim = std::numeric_limits<float>::quiet_NaN();
    float cached_ceiling = std::numeric_limits<float>::quiet_NaN();
};

// Built at the working rate: max(rate, 1000) when finite, else 48000.
[[nodiscard]] PreampStage new_preamp_stage(float sample_rate) noexcept;
// Drive 0..1, trim and ceiling in dB; non-finite values fall back to 0, a
// unit trim and a 0.98 ceiling. Redesigns only when something changed.
void refresh_preamp(PreampStage& p, float drive, float trim_db, float ceiling_db) noexcept;
void reset_preamp(PreampStage& p) noexcept;
[[nodiscard]] StereoSample process_preamp_sample(PreampStage& p, float left, float right) noexcept;

}  // namespace kv::dsp
