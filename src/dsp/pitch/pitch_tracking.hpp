// The two pitch followers that the bass effect and the harmonizer run side by
// side on the mono sum of their input, one sample per call:
// - track_pitch_yin: a YIN tracker on the decimated stream of a
//   DecimatedAnalyzer (accurate, at least one hop late);
// - seed_pitch_estimate: a tracking band-pass whose phase derivative pulls
//   the estimate every sample, re-seeded every 64 samples from a 24-band
//   bank or from the YIN answer passed in as a hint; it also flags onsets.
//
// States are built off the audio thread; the per-sample functions never
// allocate, lock or log.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/analysis/filter_banks.hpp"
#include "dsp/eq/biquad.hpp"

namespace kv::dsp {

// Pitch range modes: 0 28..420 Hz, 1 28..1100 Hz, 2 58..1400 Hz, 3 58..1250 Hz.
inline constexpr std::uint8_t kPitchModes = 4;

// What track_pitch_yin publishes in DecimatedAnalyzer::tracker_outputs.
inline constexpr std::size_t kYinPrevious = 0;
inline constexpr std::size_t kYinHistory = 1;  // five entries, newest first
inline constexpr std::size_t kYinMedian = 6;
inline constexpr std::size_t kYinConfidence = 7;
// ... and in DecimatedAnalyzer::flags.
inline constexpr std::size_t kYinChanged = 0;
inline constexpr std::size_t kYinStable = 1;
inline constexpr std::size_t kYinVoiced = 2;
inline constexpr std::size_t kYinMode = 3;

struct SeedEstimator {
    std::array<BiquadState, 2> prefilter_state{};
    std::array<BiquadCoeffs, 2> prefilter{};
    SvfBand tracking{};  // the narrow band-pass centred on the snapped pitch
    SvfBandBank bank{};
    float pitch = 60.0F;
    float snapped_pitch = 0.0F;
    float phase = 0.0F;
    float phase_copy = 0.0F;
    float phase_step = 0.0F;
    float magnitude = 0.0F;
    float magnitude_coeff = 0.0F;
    float level = 0.0F;
    float level_attack = 0.0F;
    float level_release = 0.0F;
    std::array<float, 4> rates{0.0F, 0.001F, 0.002F, 0.06F};  // pull, deviation, output, confidence
    float output_pitch = 60.0F;
    float deviation = 0.5F;
    float confidence = 0.0F;
    float fast_env = 0.0F;
    float slow_env = 0.0F;
    float fast_attack = 0.0F;
    float fast_release = 0.0F;
    float slow_attack = 0.0F;
    float slow_release = 0.0F;
    std::uint32_t refractory = 0;
    std::int32_t hold = -1;
    float sample_rate = 0.0F;
    std::uint32_t counter = 0;  // 0..63
    std::uint8_t mode = 0;
    std::uint8_t deviation_initialised = 0;
    std::uint8_t hint_seen = 0;
    std::uint8_t confidence_attacked = 0;
    std::uint8_t gliding = 0;
    std::uint8_t voiced = 0;
    std::uint8_t envelopes_initialised = 0;
    std::uint8_t seeded = 0;
    std::uint8_t onset = 0;  // valid until the next call
};

// The seed estimator for `rate` in mode 0. Allocates nothing, but runs
// transcendental functions: build it off the audio thread.
[[nodiscard]] SeedEstimator new_seed_estimator(float rate) noexcept;

// Back to the condition after construction, keeping the rate-dependent
// settings and coefficients (the bass effect's re-enable reset).
void reset_seed_estimator(SeedEstimator& s) noexcept;

// Empties the YIN tracker's ring, filter memories, counters, history and
// outputs, keeping its design (the re-enable reset).
void reset_yin_tracker(DecimatedAnalyzer& a) noexcept;

// One input sample through the YIN tracker. `long_hop` allows the 256-sample
// hop while the pitch is stable; `reset` restarts the history (an onset).
void track_pitch_yin(DecimatedAnalyzer& a, float x, std::uint8_t mode, float rate, bool long_hop,
                     bool reset) noexcept;

// One input sample through the seed estimator; `hint` is a pitch in Hz from
// the YIN tracker, 0 for none.
void seed_pitch_estimate(SeedEstimator& s, float x, std::uint8_t mode, float rate, float hint) noexcept;

// Readers of the YIN tracker's outputs.
[[nodiscard]] inline float yin_median(const DecimatedAnalyzer& a) noexcept { return a.tracker_outputs[kYinMedian]; }
[[nodiscard]] inline float yin_confidence(const DecimatedAnalyzer& a) noexcept {
    return a.tracker_outputs[kYinConfidence];
}
[[nodiscard]] inline bool yin_voiced(const DecimatedAnalyzer& a) noexcept { return a.flags[kYinVoiced] != 0; }
[[nodiscard]] inline bool yin_stable(const DecimatedAnalyzer& a) noexcept { return a.flags[kYinStable] != 0; }

// The YIN answer the seed estimator takes as its hint: the median while the
// tracker is voiced with a confidence of at least 0.55, else 0 (no hint).
[[nodiscard]] inline float yin_hint(const DecimatedAnalyzer& a) noexcept {
    return yin_voiced(a) && yin_confidence(a) >= 0.55F ? yin_median(a) : 0.0F;
}

}  // namespace kv::dsp
