// The channel compressor: a mean-square detector on a side-chain pair (with
// an optional one-pole high-pass), a hard or quadratic-knee gain computer,
// make-up (fixed and automatic), a dry/wet mix and a character row that adds
// attack/release scaling and a gain-reduction-dependent drive. Used by the
// bass effect, the kick's chain and the drum voice.
//
// Caller-owned state, one stereo sample per call; no allocation, no lock.
#pragma once

#include <cstdint>
#include <limits>

#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

struct ChannelCompParams {
    float threshold_db = -24.0f;
    float ratio = 4.0f;
    float attack = 0.01f;   // s
    float release = 0.25f;  // s
    float makeup_db = 0.0f;
    float knee_db = 0.0f;
    float sidechain_hz = 0.0f;  // 0 or below: the side-chain is not filtered
    float mix = 1.0f;
    float auto_makeup = 0.0f;  // 0..1
    std::uint8_t character = 0;  // 0..4; above 4 counts as 4
    std::uint8_t on = 0;
};

// One row of the character table.
struct ChannelCompCharacter {
    float attack_scale = 1.0f;
    float release_scale = 1.0f;
    float drive = 0.0f;
    float drive_per_db = 0.0f;
    float bias = 0.0f;
};

[[nodiscard]] ChannelCompCharacter channel_comp_character(std::uint8_t character) noexcept;

// Gain reduction in dB for a level `over` dB above the threshold.
[[nodiscard]] float channel_comp_gain_reduction(float over, float ratio, float knee) noexcept;

struct ChannelComp {
    float env = 0.0f;  // mean square
    float attack_coef = 0.0f;
    float release_coef = 0.0f;
    float makeup_gain = 1.0f;
    float auto_makeup_db = 0.0f;
    float auto_step = 0.0f;
    float drive = 0.0f;
    float drive_by_gr = 0.0f;
    float bias = 0.0f;
    // Change detection; NaN and 255 make the first refresh derive everything.
    float cached_attack = std::numeric_limits<float>::quiet_NaN();
    float cached_release = std::numeric_limits<float>::quiet_NaN();
    float cached_makeup = std::numeric_limits<float>::quiet_NaN();
    float cached_rate = std::numeric_limits<float>::quiet_NaN();
    float cached_sidechain_hz = std::numeric_limits<float>::quiet_NaN();
    std::uint8_t cached_character = 255;
    std::uint32_t counter = 0;  // 0..127
    float gain_reduction = 0.0f;  // dB, the readout
    float hp_coef = 0.0f;
    float hp_in_l = 0.0f, hp_out_l = 0.0f, hp_in_r = 0.0f, hp_out_r = 0.0f;
    bool started = false;
    // Memos of pure functions (the state runs under one math policy): the
    // mean square at or below which no reduction is possible, for the
    // threshold and knee it was made for, the last gain's power of ten and
    // the gain computer's slope.
    float quiet_threshold_db = std::numeric_limits<float>::quiet_NaN();
    float quiet_knee_db = std::numeric_limits<float>::quiet_NaN();
    double quiet_level = 0.0;
    float memo_exponent = std::numeric_limits<float>::quiet_NaN();
    float memo_power = 1.0f;
    // The gain computer's slope 1 - 1/ratio for the ratio it was made for.
    float slope_ratio = std::numeric_limits<float>::quiet_NaN();
    float slope = 0.0f;
};

// One stereo sample with its side-chain pair. Switched off it passes the
// input and forgets its detector, reductions and side-chain filter.
[[nodiscard]] StereoSample process_channel_comp_sample(ChannelComp& state, float left, float right,
                                                       float side_left, float side_right,
                                                       const ChannelCompParams& params,
                                                       float sample_rate) noexcept;

// The left output of process_channel_comp_sample(state, x, x, x, x, ...), to
// the bit, for a mono source that is its own side chain: the curve runs once.
[[nodiscard]] float process_channel_comp_mono_sample(ChannelComp& state, float x, const ChannelCompParams& params,
                                                     float sample_rate) noexcept;

// process_channel_comp_mono_sample with the detector's log10, the gain's
// power and the drive's tanh in the fast forms of dsp/fast_math.hpp (gain
// within 1e-5 dB of the formula's).
[[nodiscard]] float process_channel_comp_mono_sample_fast(ChannelComp& state, float x,
                                                          const ChannelCompParams& params,
                                                          float sample_rate) noexcept;

}  // namespace kv::dsp
