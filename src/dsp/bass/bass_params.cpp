/*
 * Converts the general effect parameters into the limited set of values the bass effect runs on.
 * Each continuous number is forced into its range, with a default for NaN, and amounts such as
 * compression and shaping also decide their own on flags. Stage names become codes in two steps:
 * make_bass_params stores the recognised ones and marks the remaining slots empty, and
 * normalise_bass_order later completes that list into a full order.
 */
#include "dsp/bass/bass_params.hpp"

#include <algorithm>
#include <cmath>

#include "core/fxparams/fx_params.hpp"

namespace kv::dsp {

namespace {

// A value within its key's range; NaN takes the key's default.
float ranged(float v, float lo, float hi, float fallback) noexcept {
    // The NaN test is needed because clamp would hand NaN through; infinities end at the nearer
    // limit.
    return std::isnan(v) ? fallback : std::clamp(v, lo, hi);
}

}  // namespace

std::uint8_t bass_stage_code(std::string_view name) noexcept {
    // A name's position is its code, which process_bass_effect casts to BassStage, so the list
    // cannot be reordered on its own. Matching is exact, including case.
    static constexpr std::array<std::string_view, kBassStages> kNames = {"level", "sub",  "sustain", "dyneq",
                                                                         "comp",  "sat",  "shape",   "eq"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) return static_cast<std::uint8_t>(i);
    }
    return kNoBassStage;
}

// Keeps the first appearance of each valid code, then appends the absent ones in the fixed order,
// so the result is always a permutation of all eight. For example 7, 7, 0 followed by empty slots
// becomes 7, 0, 1, 2, 6, 3, 4, 5.
BassStageOrder normalise_bass_order(const BassStageOrder& raw) noexcept {
    BassStageOrder out{};
    std::array<bool, kBassStages> present{};
    std::size_t n = 0;
    for (const std::uint8_t c : raw) {
        // The range test must come first, as it guards the index into present.
        if (c < kBassStages && !present[c]) {
            present[c] = true;
            out[n++] = c;
        }
    }
    static constexpr BassStageOrder kFixed = {0, 1, 2, 6, 7, 3, 4, 5};
    for (const std::uint8_t c : kFixed) {
        if (!present[c]) {
            present[c] = true;
            out[n++] = c;
        }
    }
    return out;
}

void make_bass_params(BassParams& b, const core::FxParams& p) noexcept {
    b.dyneq = ranged(p.bass_dyneq, 0.0F, 1.0F, 0.0F);
    b.dyneq_threshold = ranged(p.bass_dyneqThreshold, -60.0F, 0.0F, -30.0F);
    b.dyneq_range = ranged(p.bass_dyneqRange, -24.0F, 24.0F, -6.0F);
    b.dyneq_q = ranged(p.bass_dyneqQ, 0.3F, 8.0F, 2.0F);

    // Slots left at this marker are filled in by normalise_bass_order.
    b.order.fill(kNoBassStage);
    std::size_t n = 0;
    for (const std::string& name : p.bass_order) {
        // Unknown names use no slot, but repeated ones do, and they drop out later. Reading stops
        // after eight accepted names, which keeps the index within the array.
        if (n == kBassStages) break;
        const std::uint8_t c = bass_stage_code(name);
        if (c != kNoBassStage) b.order[n++] = c;
    }

    b.sub = ranged(p.bass_sub, -120.0F, 12.0F, -120.0F);
    b.fundamental = ranged(p.bass_fundamental, -120.0F, 12.0F, -120.0F);
    b.drive = ranged(p.bass_drive, 0.0F, 1.0F, 0.0F);
    b.env = ranged(p.bass_env, 0.0F, 1.0F, 0.5F);
    b.hold = ranged(p.bass_hold, 0.0F, 8.0F, 0.0F);
    b.profile_amount = ranged(p.bass_profileAmount, 0.0F, 1.0F, 1.0F);
    b.auto_amount = ranged(p.bass_auto, 0.0F, 1.0F, 0.5F);
    b.level = ranged(p.bass_level, 0.0F, 1.0F, 0.0F);
    b.level_range = ranged(p.bass_levelRange, 0.0F, 12.0F, 6.0F);
    b.sustain = ranged(p.bass_sustain, 0.0F, 1.0F, 0.0F);
    b.sustain_ceiling = ranged(p.bass_sustainCeiling, 0.0F, 24.0F, 9.0F);
    b.sat = ranged(p.bass_sat, 0.0F, 1.0F, 0.0F);
    b.sat_drive = ranged(p.bass_satDrive, 0.0F, 1.0F, 0.35F);
    b.sat_tone = ranged(p.bass_satTone, 500.0F, 12000.0F, 4000.0F);
    b.sat_balance = ranged(p.bass_satBalance, 0.0F, 1.0F, 0.0F);
    b.sat_character = std::min<std::uint8_t>(p.bass_satCharacter, 5);
    b.mix = ranged(p.bass_mix, 0.0F, 1.0F, 1.0F);
    b.output = ranged(p.bass_output, -24.0F, 24.0F, 0.0F);

    b.profile_all_zero = 1;
    for (std::size_t i = 0; i < kBassProfileNotes; ++i) {
        // A short profile is padded with zeros and surplus entries are ignored. Unlike in ranged,
        // an infinite value becomes 0 here rather than a limit, while 15 becomes 12.
        const float v = i < p.bass_profile.size() ? p.bass_profile[i] : 0.0F;
        b.profile[i] = std::isfinite(v) ? std::clamp(v, -6.0F, 12.0F) : 0.0F;
        // Tested after clamping, so the flag describes the stored values and not the incoming
        // ones.
        if (b.profile[i] != 0.0F) b.profile_all_zero = 0;
    }

    // The amount serves as both mix and switch: anything above 0 turns the shaper on, and NaN
    // leaves it off.
    const float shape = ranged(p.bass_shape, 0.0F, 1.0F, 0.0F);
    b.shape = TransientShaperParams{.attack_db = ranged(p.bass_shapeAttack, -18.0F, 18.0F, 0.0F),
                                    .sustain_db = ranged(p.bass_shapeSustain, -18.0F, 18.0F, 0.0F),
                                    .sensitivity = ranged(p.bass_shapeSensitivity, 0.0F, 1.0F, 0.5F),
                                    .mix = shape,
                                    .on = static_cast<std::uint8_t>(shape > 0.0F ? 1 : 0)};

    // The default equals the lower limit, and fill_eq_bands enables this band only above 20 Hz, so
    // an unusable value switches it off. The gain bands behave alike through their default of 0.
    b.eq_hp_freq = ranged(p.bass_eqHpFreq, 20.0F, 300.0F, 20.0F);
    b.eq_hp_slope = ranged(p.bass_eqHpSlope, 6.0F, 48.0F, 12.0F);
    b.eq_lo_freq = ranged(p.bass_eqLoFreq, 30.0F, 300.0F, 80.0F);
    b.eq_lo_gain = ranged(p.bass_eqLoGain, -18.0F, 18.0F, 0.0F);
    b.eq_m1_freq = ranged(p.bass_eqM1Freq, 60.0F, 1200.0F, 250.0F);
    b.eq_m1_gain = ranged(p.bass_eqM1Gain, -18.0F, 18.0F, 0.0F);
    b.eq_m1_q = ranged(p.bass_eqM1Q, 0.3F, 8.0F, 1.0F);
    b.eq_m2_freq = ranged(p.bass_eqM2Freq, 300.0F, 5000.0F, 900.0F);
    b.eq_m2_gain = ranged(p.bass_eqM2Gain, -18.0F, 18.0F, 0.0F);
    b.eq_m2_q = ranged(p.bass_eqM2Q, 0.3F, 8.0F, 1.0F);
    b.eq_hi_freq = ranged(p.bass_eqHiFreq, 1000.0F, 12000.0F, 4000.0F);
    b.eq_hi_gain = ranged(p.bass_eqHiGain, -18.0F, 18.0F, 0.0F);
    // Here the amount is only a switch: 0.01 and 1 both turn the EQ on at full effect, and
    // negative values clamp to 0, which is off.
    b.eq_on = ranged(p.bass_eq, 0.0F, 1.0F, 0.0F) > 0.0F ? 1 : 0;

    const float comp = ranged(p.bass_comp, 0.0F, 1.0F, 0.0F);
    b.comp = ChannelCompParams{.threshold_db = ranged(p.bass_compThreshold, -60.0F, 0.0F, -18.0F),
                               .ratio = ranged(p.bass_compRatio, 1.0F, 20.0F, 3.0F),
                               .attack = ranged(p.bass_compAttack, 0.0001F, 0.2F, 0.01F),
                               .release = ranged(p.bass_compRelease, 0.01F, 2.0F, 0.12F),
                               .makeup_db = ranged(p.bass_compMakeup, -12.0F, 24.0F, 0.0F),
                               .knee_db = 6.0F,
                               .sidechain_hz = ranged(p.bass_compScHpf, 0.0F, 500.0F, 90.0F),
                               .mix = comp,
                               .auto_makeup = ranged(p.bass_compAutoMakeup, 0.0F, 1.0F, 1.0F),
                               .character = std::min<std::uint8_t>(p.bass_compCharacter, 4),
                               .on = static_cast<std::uint8_t>(comp > 0.0F ? 1 : 0)};
    // Any value from 1 up becomes 1, so parameters built here select tracker mode 0 or 1.
    b.range = p.bass_range >= 1 ? 1 : 0;
    b.on = p.bass_on != 0 ? 1 : 0;
    b.live = p.bass_live != 0 ? 1 : 0;
}

}  // namespace kv::dsp
