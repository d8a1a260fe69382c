// The processor of the chain's "eq" kind at the device rate: up to 24
// minimum-phase bands, each on the stereo pair or on one of left, right, mid
// or side, each optionally weighted towards the tonal or the transient part
// of the signal (measured by the phase-align stage), then auto gain, output
// gain and pan. Without EQ settings it is a fixed three-band EQ driven by
// four flat gains.
//
// The chain host fills the band records and the output stage once per block
// (eq_effect_set_bands, update_eq_auto_gain); process_eq_effect runs one
// stereo sample. Nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/eq/biquad.hpp"
#include "dsp/eq/eq_band.hpp"
#include "dsp/phasealign/phase_align.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

inline constexpr std::size_t kEqEffectBands = 24;

// The three-band form: low shelf at 80 Hz, bell at mid_freq (Q 1), high
// shelf at 10 kHz; redesigned whenever the key changes.
struct ThreeBandEq {
    std::array<BiquadCoeffs, 3> sections{kPassThroughBiquad, kPassThroughBiquad, kPassThroughBiquad};
    std::array<BiquadState, 3> left{};
    std::array<BiquadState, 3> right{};
    std::array<float, 5> key{};  // low, mid, mid freq, high, rate
    std::uint32_t valid = 0;
};

struct EqEffectState {
    std::array<std::array<EqBandState, 2>, kEqEffectBands> slots{};  // channel 0: left or mid; 1: right or side
    std::array<EqBandParams, kEqEffectBands> bands{};
    PhaseAlignStage phase_align{};
    PhaseAlignParams phase_params{};
    std::size_t active_bands = 0;
    float output_factor = 1.0F;
    float output_gain_db = 0.0F;
    float left_gain = 1.0F;
    float right_gain = 1.0F;
    std::uint8_t auto_gain = 0;
    std::uint8_t stage_needed = 0;
    std::uint8_t all_stereo = 1;
    std::uint8_t all_both = 1;
    ThreeBandEq three_band{};
};

// What the chain's parameter record says about the EQ for this sample.
struct EqEffectInputs {
    bool eq_on = false;        // "eq.on"
    bool has_settings = false; // an EQ state is present
    bool settings_on = false;  // its own "on"
    float low_gain = 0.0F;     // three-band form, dB
    float mid_gain = 0.0F;
    float mid_freq = 1000.0F;  // Hz
    float high_gain = 0.0F;
};

// The state as the chain builds it: bands inactive, unit output.
[[nodiscard]] EqEffectState new_eq_effect_state() noexcept;

// Sets the active band count to n (at most 24), the channel flags and the
// output factor: 10^((output gain - mean)/20), where mean is the band set's
// average response over 48 log-spaced points from 20 Hz to 20 kHz at 48 kHz
// when auto gain is on, else 0. Returns the factor.
float update_eq_auto_gain(EqEffectState& eq, std::size_t n) noexcept;

// One stereo sample. Real-time safe.
[[nodiscard]] StereoSample process_eq_effect(EqEffectState& eq, float left, float right,
                                             const EqEffectInputs& in, float sample_rate) noexcept;

}  // namespace kv::dsp
