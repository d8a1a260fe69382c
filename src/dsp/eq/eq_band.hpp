// One band of the parametric equaliser, run in single precision (designed in
// double): a per-sample filter whose frequency, gain and Q glide towards
// their targets (6 ms), whose coefficients are redesigned every 128 samples
// (16 while its dynamics act), and which can follow the level of its own
// region of the spectrum. The same designs give the summed magnitude response
// of a band set (eq_response_db), used by auto gain and the linear-phase
// kernel.
//
// Everything runs on the caller's thread with caller-owned state: no
// allocation, no lock, no shared data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/eq/biquad.hpp"

namespace kv::dsp {

// Values of EqBandParams::type. A value above 8 designs as a bell, refreshes
// every 128 samples and never acts dynamically.
enum class EqType : std::uint8_t {
    bell = 0,
    low_shelf = 1,
    high_shelf = 2,
    low_cut = 3,    // high-pass cascade of 1 to 8 sections
    high_cut = 4,   // low-pass cascade of 1 to 8 sections
    notch = 5,
    band_pass = 6,  // 0 dB peak gain
    tilt_shelf = 7,
    all_pass = 8,
};

// Values of EqBandParams::dyn.
enum class EqDynMode : std::uint8_t { off = 0, down = 1, up = 2 };

// The settings of one band. Filled by the effect chain host from the EQ
// settings; no limits are applied to the values.
struct EqBandParams {
    float freq = 0.0f;          // Hz
    float gain = 0.0f;          // dB (bell, shelves, tilt)
    float q = 0.0f;             // quality (bell, notch, band-pass, all-pass, cut resonance)
    float slope = 0.0f;         // dB per octave of the cut types
    float dyn_threshold = 0.0f; // dB
    float dyn_range = 0.0f;     // dB at full dynamic action; sign decides cut or boost
    float dyn_attack = 0.0f;    // ms while the dynamic gain rises
    float dyn_release = 0.0f;   // ms while it falls or holds
    std::uint8_t type = 0;      // EqType value
    std::uint8_t dyn = 0;       // EqDynMode value
    std::uint8_t channel = 0;   // 0 stereo, 1 left, 2 right, 3 mid, 4 side (EQ effect only)
    std::uint8_t apply_to = 0;  // 0 both, 1 tonal, 2 transient (EQ effect only)
    std::uint8_t enabled = 0;   // 1 when the band acts (already combined with solo)
};

inline constexpr std::size_t kEqMaxSections = 8;

// Running state of one band on one channel. A value-initialised state is a
// fresh band: its first call derives the glide coefficient and the filter.
struct EqBandState {
    std::array<BiquadState, kEqMaxSections> section_states{};
    std::array<BiquadCoeffs, kEqMaxSections> section_coeffs{};
    std::size_t section_count = 0;  // 0 until a design succeeds: the band then passes audio
    BiquadState detector_state{};
    float smoothed_freq = 0.0f;
    float smoothed_gain = 0.0f;
    float smoothed_q = 0.0f;
    float smoothed_on = 0.0f;  // glides between 0 and 1
    float glide_coeff = 0.0f;  // exp(-1 / (0.006 * rate))
    float glide_rate = 0.0f;   // rate the glide coefficient was derived for
    std::uint32_t refresh_counter = 0;
    BiquadCoeffs detector_coeffs{};
    float envelope = 0.0f;      // detector envelope, linear
    float dynamic_gain = 0.0f;  // dB added to the band's gain
    std::uint8_t initialised = 0;
    // 1 - exp(-1 / (0.002 * rate)), derived together with glide_coeff.
    float envelope_coeff = 0.0f;
    // Dynamic-gain steps 1 - exp(-1 / (rate * max(time, 0.1) * 0.001)) for the
    // attack and release times, cached with the rate and times they were
    // derived for (a zero rate never matches, so the first use derives them).
    float dyn_step_rate = 0.0f;
    float dyn_step_attack_ms = 0.0f;
    float dyn_step_release_ms = 0.0f;
    float attack_step = 0.0f;
    float release_step = 0.0f;
    // 1 once the glide stands still (another step would leave frequency,
    // gain, Q, on-level, envelope and dynamic gain as they are) and the
    // sections hold the design made from it, for the settings and rate
    // below: until those change, a sample would recompute the same values,
    // so only the filter runs. Cleared by the bypass; a band whose dynamics
    // act never settles.
    std::uint8_t settled = 0;
    float settled_rate = 0.0f;
    EqBandParams settled_params{};
};

// One input sample through the band at sample_rate (already multiplied by any
// oversampling factor). Real-time safe.
//
// Outside settings never put NaN, infinity or a runaway filter into the
// audio: a design that is not usable (frequency not strictly between 0 and
// half the rate, a non-finite coefficient, a section whose stored
// coefficients put a pole outside kMaxPoleRadius) leaves the previous
// coefficients in place, or passes the audio when the band has none yet;
// section, detector and glide state that goes non-finite is cleared, and a
// sample whose filtered value is not finite or beyond kFilterOutputBound
// clears the sections and is passed through.
[[nodiscard]] float process_eq_band(EqBandState& state, float x, const EqBandParams& params,
                                    float sample_rate) noexcept;

// True when process_eq_band(state, x, params, sample_rate) would take its
// settled path: the band has settled (see EqBandState::settled) for exactly
// these settings and rate and is not bypassed. While the settings stay as
// they are, the settled path keeps it so. Real-time safe.
[[nodiscard]] bool eq_band_holds_settled(const EqBandState& state, const EqBandParams& params,
                                         float sample_rate) noexcept;

// Clears the sections' memories (their coefficients stay).
inline void clear_eq_band_sections(EqBandState& state) noexcept {
    for (BiquadState& s : state.section_states) s = BiquadState{};
}

// The band's sections, faded in by its on-level. A runaway cascade (or a
// non-finite input) is cleared rather than played: the input passes.
[[nodiscard]] inline float run_eq_band_sections(EqBandState& state, float x) noexcept {
    float filtered = x;
    if (state.section_count == 1) {  // every type but the cuts and the tilt
        filtered = process_biquad(state.section_coeffs[0], state.section_states[0], filtered);
    } else {
        for (std::size_t i = 0; i < state.section_count; ++i) {
            filtered = process_biquad(state.section_coeffs[i], state.section_states[i], filtered);
        }
    }
    const float y = x + state.smoothed_on * (filtered - x);
    if (!within_output_bound(filtered) || !std::isfinite(y)) {
        clear_eq_band_sections(state);
        return x;
    }
    return y;
}

// process_eq_band(state, x, params, sample_rate) where
// eq_band_holds_settled(state, params, sample_rate): only the filter runs.
// Inline, for callers that know their settings stay put.
[[nodiscard]] inline float process_settled_eq_band(EqBandState& state, float x) noexcept {
    state.refresh_counter = (state.refresh_counter + 1u) & 127u;
    return run_eq_band_sections(state, x);
}

// Summed magnitude response in dB of the first min(bands.size(), n) bands at
// frequency f, designed from their raw settings (no glide, no dynamics). Bands
// whose enabled flag is not exactly 1, and bands without a usable design at
// this rate, contribute 0 dB. Real-time safe.
[[nodiscard]] float eq_response_db(std::span<const EqBandParams> bands, std::size_t n, float f,
                                   float sample_rate) noexcept;

// The sections of one band designed from explicit values; exposed for the
// tests and for kernels that need a band's filter without its glide.
struct EqBandDesign {
    std::array<BiquadCoeffs, kEqMaxSections> sections{};
    std::size_t count = 0;
};

// Designs `type` at frequency f with gain_db (bell, shelves, tilt), q and
// slope. Returns false, leaving `out` unspecified, when the design is not
// usable at this rate (see process_eq_band).
[[nodiscard]] bool design_eq_band(std::uint8_t type, float f, float gain_db, float q, float slope,
                                  float sample_rate, EqBandDesign& out) noexcept;

}  // namespace kv::dsp
