#include "dsp/drum/drum_voice_params.hpp"

#include <algorithm>
#include <cmath>

namespace kv::dsp {
namespace {

constexpr DrumParamSpec num(float lo, float hi, float def) { return {DrumParamKind::Number, lo, hi, def}; }
constexpr DrumParamSpec choice(float hi, float def) { return {DrumParamKind::Choice, 0.0f, hi, def}; }
constexpr DrumParamSpec toggle(bool def) { return {DrumParamKind::Switch, 0.0f, 1.0f, def ? 1.0f : 0.0f}; }

std::uint8_t saturate_byte(float v) noexcept {
    if (!(v > 0.0f)) return 0;  // NaN and negatives
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

const std::array<DrumParamSpec, kDrumParamCount> kDrumParamSpecs{{
    num(0, 1, 1),                  // 0 tone level
    choice(3, 0),                  // 1 tone wave
    num(20, 5000, 180),            // 2 start frequency
    num(20, 5000, 50),             // 3 end frequency
    num(0.001f, 2, 0.05f),         // 4 glide time
    num(0.1f, 10, 2.5f),           // 5 glide curve
    num(0, 1, 0),                  // 6 FM depth
    num(0.1f, 16, 1.5f),           // 7 FM ratio
    num(0.0002f, 1, 0.001f),       // 8 tone attack
    num(0.002f, 4, 0.35f),         // 9 tone decay
    num(0.25f, 4, 1),              // 10 tone decay curve
    num(0, 1, 0),                  // 11 noise level
    num(0, 1, 0.5f),               // 12 noise colour
    num(20, 20000, 6000),          // 13 noise filter frequency
    num(0.1f, 20, 0.7f),           // 14 noise filter Q
    choice(2, 0),                  // 15 noise filter type
    num(0.0002f, 1, 0.0005f),      // 16 noise attack
    num(0, 1, 0),                  // 17 noise hold
    num(0.002f, 4, 0.06f),         // 18 noise decay
    num(0, 1, 0.15f),              // 19 drive amount
    choice(3, 0),                  // 20 drive type
    num(0, 1.5f, 0.9f),            // 21 level
    num(0, 1, 0.6f),               // 22 velocity sensitivity
    toggle(true),                  // 23 output clip
    num(0, 1, 0),                  // 24 body level
    num(20, 2000, 150),            // 25 body frequency
    num(0.02f, 4, 0.4f),           // 26 body decay
    num(0, 1, 0.4f),               // 27 decay tilt
    num(0, 1, 0.3f),               // 28 strike position
    num(0, 1, 0),                  // 29 burst
    toggle(false),                 // 30 transient shaper
    num(-24, 24, 0),               // 31 attack gain
    num(-24, 24, 0),               // 32 sustain gain
    num(0, 1, 0.5f),               // 33 sensitivity
    num(0, 1, 1),                  // 34 mix
    toggle(false),                 // 35 saturator
    num(0, 1, 1),                  // 36 drive
    choice(5, 1),                  // 37 character
    num(200, 20000, 12000),        // 38 tone
    num(0, 1, 0.5f),               // 39 mix
    toggle(false),                 // 40 compressor
    num(-60, 0, -24),              // 41 threshold
    num(1, 20, 4),                 // 42 ratio
    num(0.0001f, 1, 0.01f),        // 43 attack
    num(0.001f, 2, 0.25f),         // 44 release
    num(-24, 24, 0),               // 45 make-up
    num(0, 24, 0),                 // 46 knee
    choice(4, 0),                  // 47 character
    toggle(false),                 // 48 EQ band A
    choice(8, 0),                  // 49 type
    num(20, 20000, 150),           // 50 frequency
    num(-24, 24, 0),               // 51 gain
    num(0.1f, 20, 1),              // 52 Q
    num(6, 48, 12),                // 53 slope
    choice(3, 0),                  // 54 dynamics mode
    num(-60, 0, -24),              // 55 dynamics threshold
    num(-24, 24, 0),               // 56 dynamics range
    num(0.1f, 500, 20),            // 57 dynamics attack, ms
    num(1, 1000, 120),             // 58 dynamics release, ms
    toggle(false),                 // 59 EQ band B
    choice(8, 2),                  // 60 type
    num(20, 20000, 6000),          // 61 frequency
    num(-24, 24, 0),               // 62 gain
    num(0.1f, 20, 0.7f),           // 63 Q
    num(6, 48, 12),                // 64 slope
    choice(3, 0),                  // 65 dynamics mode
    num(-60, 0, -24),              // 66 dynamics threshold
    num(-24, 24, 0),               // 67 dynamics range
    num(0.1f, 500, 20),            // 68 dynamics attack, ms
    num(1, 1000, 120),             // 69 dynamics release, ms
}};

DrumVoiceParams default_drum_voice_params() noexcept {
    std::array<float, kDrumParamCount> values{};
    for (std::size_t i = 0; i < kDrumParamCount; ++i) values[i] = kDrumParamSpecs[i].def;
    return build_drum_voice_params(values);
}

DrumVoiceParams build_drum_voice_params(std::span<const float> values) noexcept {
    DrumVoiceParams p;
    for (std::size_t i = 0; i < kDrumParamCount; ++i) {
        const float v = i < values.size() ? values[i] : 0.0f;
        const std::size_t slot = drum_param_slot(i);
        switch (kDrumParamSpecs[i].kind) {
            case DrumParamKind::Number: p.numbers[slot] = v; break;
            case DrumParamKind::Choice: p.choices[slot] = saturate_byte(v); break;
            case DrumParamKind::Switch: p.switches[slot] = v > 0.5f; break;
        }
    }
    clamp_drum_voice_params(p);
    return p;
}

void clamp_drum_voice_params(DrumVoiceParams& p) noexcept {
    for (std::size_t i = 0; i < kDrumParamCount; ++i) {
        const DrumParamSpec& spec = kDrumParamSpecs[i];
        const std::size_t slot = drum_param_slot(i);
        if (spec.kind == DrumParamKind::Number) {
            float& v = p.numbers[slot];
            // A NaN would pass both bounds; it takes the low end.
            v = std::isnan(v) ? spec.lo : std::min(std::max(v, spec.lo), spec.hi);
        } else if (spec.kind == DrumParamKind::Choice) {
            p.choices[slot] = std::min(p.choices[slot], static_cast<std::uint8_t>(spec.hi));
        }
    }
}

std::array<float, kDrumParamCount> flatten_drum_voice_params(const DrumVoiceParams& p) noexcept {
    std::array<float, kDrumParamCount> out{};
    for (std::size_t i = 0; i < kDrumParamCount; ++i) {
        const std::size_t slot = drum_param_slot(i);
        switch (kDrumParamSpecs[i].kind) {
            case DrumParamKind::Number: out[i] = p.numbers[slot]; break;
            case DrumParamKind::Choice: out[i] = static_cast<float>(p.choices[slot]); break;
            case DrumParamKind::Switch: out[i] = p.switches[slot] ? 1.0f : 0.0f; break;
        }
    }
    return out;
}

}  // namespace kv::dsp
