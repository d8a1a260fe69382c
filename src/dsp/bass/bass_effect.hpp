// The bass effect: follows the pitch of a bass line and runs eight stages in
// a configurable order (note level, synthesized sines, sustain, dynamic
// harmonic EQ, compressor, saturator, transient shaper, five-band EQ), then a
// dry/wet mix and output gain. Keeps pitch, confidence, gain and level
// histories and a per-note table for the bass visualisation.
//
// Built off the audio thread (the YIN tracker's buffers allocate); run per
// stereo sample on the thread rendering the chain, allocation-free.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/bass/bass_params.hpp"
#include "dsp/bass/bass_stages.hpp"
#include "dsp/dynamics/channel_comp.hpp"
#include "dsp/dynamics/transient_shaper.hpp"
#include "dsp/eq/eq_band.hpp"
#include "dsp/pitch/pitch_tracking.hpp"
#include "dsp/saturation/saturator.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

inline constexpr std::size_t kBassHistory = 128;
inline constexpr std::size_t kBassHistoryStep = 2048;
inline constexpr std::size_t kBassNoteTable = 32;
inline constexpr std::size_t kBassEqBands = 5;

struct BassEffectState {
    DecimatedAnalyzer yin;
    TransientShaper shaper{};
    SustainState sustain{};
    ChannelComp comp{};
    NoteLevelState level{};
    SeedEstimator seed{};
    std::array<std::array<EqBandState, 2>, kBassEqBands> eq_states{};
    std::uint32_t eq_counter = 0;
    float eq_largest = 0.0F;
    std::array<EqBandParams, kBassEqBands> eq_bands{};
    BassStageOrder order{0, 1, 2, 6, 7, 3, 4, 5};
    BassStageOrder raw_order{0, 1, 2, 6, 7, 3, 4, 5};
    std::array<float, kBassHistory> pitch_history{};
    std::array<float, kBassHistory> confidence_history{};
    std::array<float, kBassHistory> gain_history{};
    std::array<float, kBassHistory> level_history{};
    std::array<std::array<float, 4>, kBassNoteTable> notes{};
    std::uint64_t history_write = 0;
    std::uint64_t history_counter = 0;
    std::uint64_t note_write = 0;
    double note_in_sum = 0.0;
    double note_out_sum = 0.0;
    std::uint32_t note_count = 0;
    float note_pitch = 0.0F;
    AutoFundamental auto_gain{};
    Saturator sat{};
    float sat_drive = 0.0F;
    std::uint32_t sat_counter = 0;
    std::uint8_t sat_cleared = 0;
    DyneqState dyneq{};
    BassSynth synth{};
    // Output stage.
    float output_gain = 1.0F;
    float output_db = 0.0F;
    float smoothed_gain = 1.0F;
    float smoothed_mix = 1.0F;
    float output_coeff = 0.0F;
    float output_rate = 0.0F;
    std::uint32_t refresh_counter = 0;
    std::uint8_t previous_onset = 0;
    std::uint8_t output_initialised = 0;
    std::uint8_t last_live = 0;
    std::uint8_t last_mode = 0;
    std::uint8_t stages_cleared = 0;
    // Readouts of the last sample.
    float auto_gain_db = 0.0F;
    float sustain_gain = 1.0F;
    float stage_sat_drive = 0.0F;
};

// Trackers and stages for `rate`. Allocates.
[[nodiscard]] BassEffectState new_bass_effect(float rate);

// The re-enable reset: what the off path clears, plus both trackers, the
// histories, the note table and the output smoothing. Learned note levels,
// the sustain decay estimate, EQ settings, stage orders, output gain values
// and every rate-dependent coefficient stay. Allocates nothing.
void reset_bass_effect(BassEffectState& s) noexcept;

// The state of a freshly built effect at `rate` (what it learned from the
// signal forgotten too: note levels, the sustain decay estimate, the seed
// tracker's pitch and counters), with the tracker rings kept in place. A
// render starts from it. Allocates nothing.
void rest_bass_effect(BassEffectState& s, float rate) noexcept;

// One stereo sample.
[[nodiscard]] StereoSample process_bass_effect(BassEffectState& s, float left, float right, const BassParams& p,
                                               float rate) noexcept;

// The pitch weight of the saturator drive (1 at 110 Hz and above).
[[nodiscard]] float bass_pitch_weight(float pitch) noexcept;

// The seed pitch's profile note index (MIDI note - 23), valid for 0..37.
[[nodiscard]] std::int32_t bass_note_index(float pitch) noexcept;

}  // namespace kv::dsp
