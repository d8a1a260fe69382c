// The harmonizer's vocoder: the mono input shapes a carrier (a detuned saw
// trio at a note or at the tracked pitch, or the harmony voices), either
// through a bank of 4 to 32 band-pass bands with envelope followers, band
// shift and sibilance noise, or by LPC cross-synthesis.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/harm/lpc.hpp"

namespace kv::dsp {

inline constexpr std::size_t kVocoderMaxBands = 32;

struct VocoderBand {
    std::array<float, 4> mod_state{};
    std::array<float, 4> car_state{};
    float b0 = 0.0F, b1 = 0.0F, b2 = 0.0F, a1 = 0.0F, a2 = 0.0F;
    float env = 0.0F;
};

struct HarmonizerVocoder {
    std::uint64_t band_count = 16;
    std::array<VocoderBand, kVocoderMaxBands> bands{};
    float hp_b0 = 0.0F, hp_b1 = 0.0F, hp_b2 = 0.0F, hp_a1 = 0.0F, hp_a2 = 0.0F;
    float hp_s1 = 0.0F, hp_s2 = 0.0F;
    float sample_rate = 0.0F;
    float attack_coef = 0.0F;
    float release_coef = 0.0F;
    float attack_ms = 3.0F;
    float release_ms = 18.0F;
    float env_hp = 0.0F;
    float env_full = 0.0F;
    std::uint32_t noise = 0x9e3779b9U;
    LpcAnalyzer analyser;
    std::array<float, 3> phase{0.0F, 0.33F, 0.67F};
    std::array<float, 3> step{};
    float osc_rate = 0.0F;
    std::int32_t shift = 0;
    float sibilance = 0.6F;
    float fade = 0.0F;
    std::uint8_t carrier_mode = 0;
    bool lpc_mode = false;
    bool on = false;
};

// The vocoder's settings as the harmonizer's control update derives them.
struct VocoderSettings {
    float on = 0.0F;       // "harm.vocOn"
    float mode = 0.0F;     // "harm.vocMode"
    float carrier = 1.0F;  // "harm.vocCarrier"
    float note = 45.0F;    // "harm.vocNote"
    float bands = 20.0F;   // "harm.vocBands"
    float shift = 0.0F;
    float sibilance = 0.6F;
    float attack_ms = 3.0F;
    float release_ms = 18.0F;
};

// 16 bands, the 4 kHz sibilance high-pass and the oscillators for `rate`.
// Allocates (the LPC analyser).
[[nodiscard]] HarmonizerVocoder new_harmonizer_vocoder(float rate);

// The vocoder exactly as new_harmonizer_vocoder builds it for `rate`, its
// analyser's buffers kept. Allocates nothing.
void rest_harmonizer_vocoder(HarmonizerVocoder& v, float rate) noexcept;

// Centre of band i of n at `rate`: 90 Hz to 9 kHz in equal ratios, at
// most 0.45 of the rate.
[[nodiscard]] double vocoder_band_centre(std::uint64_t n, std::size_t i, float rate) noexcept;

// Rebuilds the band table for `n` bands (states and envelopes stay).
void set_vocoder_bands(HarmonizerVocoder& v, std::uint64_t n) noexcept;

// The control update's part: switches, band table, times, carrier steps.
// `level` is the vocoder level (linear); `pitch` the estimator's pitch.
void update_vocoder(HarmonizerVocoder& v, const VocoderSettings& s, float level, float pitch) noexcept;

// One vocoder sample: x the mono input, carrier_voices the voice pair's
// mono mix (the carrier in carrier mode 2).
[[nodiscard]] float vocoder_sample(HarmonizerVocoder& v, float x, float carrier_voices) noexcept;

}  // namespace kv::dsp
