// The pitch-driven stages of the bass effect: the note-level equaliser, the
// automatic fundamental gain with the synthesized sub-octave and fundamental
// sines, the sustain enhancer and the dynamic EQ on the first three
// harmonics. Plain states owned by the bass effect; the functions run per
// stereo sample and allocate nothing.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/bass/bass_params.hpp"
#include "dsp/pitch/pitch_tracking.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

inline constexpr std::size_t kBassNotes = kBassProfileNotes;

// Per-semitone loudness learning and the gain that evens notes out.
struct NoteLevelState {
    std::array<float, kBassNotes> learned{};
    double sum = 0.0;
    double early_sum = 0.0;
    double late_sum = 0.0;
    std::array<std::uint16_t, kBassNotes> counts{};
    std::uint32_t measured = 0;
    std::uint32_t skip = 0;
    std::uint32_t measure = 0;
    std::int32_t note = -1;
    float gain = 1.0F;
    float target = 1.0F;
    float gain_coeff = 0.0F;
    float rate = 0.0F;
    std::uint32_t early_count = 0;
    std::uint32_t late_count = 0;
    std::int32_t position = -1;
    std::uint32_t early_end = 0;
    std::uint32_t late_start = 0;
    std::uint32_t late_end = 0;
    float decay_peak = -120.0F;
    float deficit = 0.0F;
    float correction = 0.0F;
    std::uint8_t gain_initialised = 0;
    std::uint8_t decay_peak_initialised = 0;
};

// What one sample of the pitch followers tells the stages.
struct BassPitch {
    float pitch = 0.0F;  // seed estimator's fine estimate
    float confidence = 0.0F;
    float magnitude = 0.0F;
    float level = 0.0F;
    float phase = 0.0F;
    float phase_step = 0.0F;
    bool voiced = false;
    bool onset = false;
};

struct AutoFundamental {
    float gain_db = 0.0F;
    float target_db = 0.0F;
    float gain_coeff = 0.0F;
    float rate = 0.0F;
    std::uint32_t counter = 0;
    float ratio_db = -12.0F;
    float ratio_peak_db = -120.0F;
    float ratio_coeff = 0.0F;
    float peak_decay = 0.0F;
    float deficit_db = 0.0F;
    std::uint8_t ratio_initialised = 0;
};

struct BassSynth {
    float sub_phase = 0.0F;
    float envelope = 0.0F;
    float peak = 0.0F;
    float level = 0.0F;  // readout
    float env_attack = 0.0F;
    float env_release = 0.0F;
    float hold_coeff = 0.0F;
    float hold_value = -1.0F;
    float level_attack = 0.0F;
    float level_release = 0.0F;
    float rate = 0.0F;
    float sub_target = 0.0F;
    float fundamental_target = 0.0F;
    float sub_gain = 0.0F;
    float fundamental_gain = 0.0F;
    float gain_coeff = 0.0F;
    float sub_db = 0.0F;
    float fundamental_db = 0.0F;
    std::uint32_t counter = 0;
};

struct SustainState {
    float envelope = 0.0F;
    float peak_db = -120.0F;
    float gain_db = 0.0F;
    float env_attack = 0.0F;
    float env_release = 0.0F;
    float rise = 0.0F;
    float fall = 0.0F;
    float peak_decay = 0.0F;
    float amount = -1.0F;
    float rate = 0.0F;
    float decay_estimate = 6.0F;  // dB per second; survives clears
    float estimate_coeff = 0.0F;
    float block_rate = 0.0F;
    std::uint32_t counter = 0;
    float last_block_db = 0.0F;
    std::uint8_t envelope_initialised = 0;
    std::uint8_t block_initialised = 0;
    std::uint8_t cleared = 0;
};

struct DyneqBand {
    BiquadState detector{};
    BiquadState left{};
    BiquadState right{};
    BiquadCoeffs coeffs{};
    float envelope = 0.0F;
    float gain = 1.0F;
    float target = 1.0F;
    float centre = 0.0F;
    float gain_db = 0.0F;
};

struct DyneqState {
    std::array<DyneqBand, 3> bands{};
    float env_attack = 0.0F;
    float env_release = 0.0F;
    float gain_coeff = 0.0F;
    std::uint32_t counter = 0;
    float rate = 0.0F;
    float largest_db = 0.0F;
    std::uint8_t cleared = 1;
};

// States at their built values for `rate`.
[[nodiscard]] NoteLevelState new_note_level(float rate) noexcept;
[[nodiscard]] AutoFundamental new_auto_fundamental(float rate) noexcept;
[[nodiscard]] BassSynth new_bass_synth(float rate) noexcept;
[[nodiscard]] SustainState new_sustain(float rate) noexcept;
[[nodiscard]] DyneqState new_dyneq(float rate) noexcept;

// The clears of "bass.on" off: learned levels, the decay peak and the
// sustain decay estimate survive.
void clear_note_level(NoteLevelState& s) noexcept;
void clear_auto_fundamental(AutoFundamental& s) noexcept;
void clear_bass_synth(BassSynth& s) noexcept;
void clear_sustain(SustainState& s) noexcept;
void clear_dyneq(DyneqState& s) noexcept;

// The note-level equaliser ("level").
[[nodiscard]] StereoSample process_note_level(NoteLevelState& s, float left, float right, const BassPitch& pitch,
                                              std::int32_t note, bool note_valid, float amount, float range,
                                              float rate) noexcept;

// Automatic fundamental gain of this sample (dB).
float step_auto_fundamental(AutoFundamental& s, const BassPitch& pitch, const BassParams& p, float rate) noexcept;

// The synthesized signal of this sample (added by "sub").
[[nodiscard]] float step_bass_synth(BassSynth& s, const BassPitch& pitch, const BassParams& p, float auto_gain_db,
                                    float rate) noexcept;

// The sustain gain of this sample (linear, applied by "sustain").
[[nodiscard]] float step_sustain(SustainState& s, const BassPitch& pitch, float amount, float ceiling,
                                 float rate) noexcept;

// The fundamental the dynamic EQ designs on: the YIN median folded next to
// the seed pitch while YIN is voiced, else the seed pitch.
[[nodiscard]] float dyneq_fundamental(bool yin_voiced, float yin_median, float seed_pitch) noexcept;

// The dynamic harmonic EQ ("dyneq").
[[nodiscard]] StereoSample process_bass_dyneq(DyneqState& s, float left, float right, float f0, float confidence,
                                              const BassParams& p, float rate) noexcept;

}  // namespace kv::dsp
