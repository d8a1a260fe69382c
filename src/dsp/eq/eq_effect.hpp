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

#include "core/fxparams/fx_resolved.hpp"
#include "dsp/eq/biquad.hpp"
#include "dsp/eq/eq_band.hpp"
#include "dsp/eq/linear_phase.hpp"
#include "dsp/oversample/halfband.hpp"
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

// One channel's half-band stages: up 1 -> 2 -> 4, down 4 -> 2 -> 1.
struct EqOversamplers {
    Upsampler2x up_first;
    Upsampler2x up_second;
    Downsampler2x down_first;
    Downsampler2x down_second;
};

// The EQ's decimators take the first input of each pair. From the second
// (a fresh stage's phase) the up-and-down chain would delay by 15.5 or
// 23.25 samples, half a sample or more off the 16 and 24 that delay
// compensation moves the other tracks by; from the first it delays by
// exactly 16 and 24. Call after building or resetting the stages.
void align_eq_decimators(EqOversamplers& stages) noexcept;

// How the bands run: at the device rate (factor 1), oversampled (2 or 4), or
// as one linear-phase kernel of the quality's length.
struct EqModeChoice {
    bool linear = false;
    std::uint8_t factor = 1;
    std::uint8_t quality = 1;
    friend bool operator==(const EqModeChoice&, const EqModeChoice&) = default;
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

    // Oversampled and linear-phase paths.
    std::array<EqOversamplers, 2> oversamplers{};  // left, right
    std::uint8_t oversample_factor = 1;
    LinearPhaseKernelBlock linear_block{};
    std::uint8_t linear = 0;
    std::uint8_t any_band_enabled = 0;
    std::uint8_t quality = 1;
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

// The state as the chain builds it: bands inactive, unit output, the
// half-band stages with empty histories, the linear-phase block a pure delay
// of 1024 samples until a design is installed. Allocates.
[[nodiscard]] EqEffectState new_eq_effect_state();

// Every channel's oversampling stages back to a fresh build's state,
// decimators aligned.
void reset_eq_oversamplers(EqEffectState& eq) noexcept;

// Every memory back to a built state's (band filters, glides and
// envelopes, the three-band sections, the phase-align stage, the half-band
// histories, the linear-phase convolvers' inputs); the bands, the output
// stage, the path and the installed kernel stay. Real-time safe.
void rest_eq_effect(EqEffectState& eq) noexcept;

// The path the EQ settings choose at `sample_rate`, from the resolved bands
// and the settings' path keys. Both heavy paths need
// every one of the first n bands on the stereo pair and applied to both
// parts, and at least one enabled band (with none, the bands change nothing
// and a heavy path would only add its delay). Linear phase when "phaseMode"
// is "linear"; otherwise the factor the settings force (2 or 4), or 2 when an
// enabled bell, high shelf or tilt shelf of at least 1 dB sits at or above
// 0.2 of the rate. Pure; any thread.
struct EqPathSettings {
    bool linear = false;           // "phaseMode" is "linear"
    std::uint8_t oversample = 1;   // as sent; only 2 and 4 force a factor
    std::uint8_t quality = 1;      // "linearQuality" as sent
};
[[nodiscard]] EqModeChoice choose_eq_mode(const core::FxResolved& bands, const EqPathSettings& settings,
                                         float sample_rate) noexcept;

// Samples of delay a path adds: N/2 for linear phase, 16 at 2x, 24 at 4x.
[[nodiscard]] std::uint32_t eq_mode_latency(const EqModeChoice& mode) noexcept;

// Brings the state to `mode`: a changed factor clears every oversampler
// history. The linear-phase kernel is not designed here: it is designed off
// the audio thread and swapped into linear_block. Real-time safe.
void set_eq_mode(EqEffectState& eq, const EqModeChoice& mode) noexcept;

// One sample of channel 0 or 1 through the active bands at the state's
// oversampling factor times `sample_rate`. Real-time safe.
[[nodiscard]] float process_eq_oversampled(EqEffectState& eq, float x, float sample_rate, int channel) noexcept;

// Sets the active band count to n (at most 24), the channel flags and the
// output factor: 10^((output gain - mean)/20), where mean is the band set's
// average response over 48 log-spaced points from 20 Hz to 20 kHz at 48 kHz
// when auto gain is on, else 0. Returns the factor.
float update_eq_auto_gain(EqEffectState& eq, std::size_t n) noexcept;

// One stereo sample. Real-time safe.
[[nodiscard]] StereoSample process_eq_effect(EqEffectState& eq, float left, float right,
                                             const EqEffectInputs& in, float sample_rate) noexcept;

}  // namespace kv::dsp
