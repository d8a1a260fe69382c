#include "dsp/saturation/saturator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace kv::dsp {
namespace {

TEST(Saturator, DriveMapping) {
    struct Case {
        float drive;
        float d;
    };
    for (const Case c : {Case{1.0f, 1.0f}, Case{1.5f, 0.5f / 9.0f}, Case{10.0f, 1.0f},
                         Case{40.0f, 1.0f}, Case{-2.0f, 0.0f}, Case{0.25f, 0.25f}}) {
        Saturator sat = new_saturator(48000.0f);
        set_saturator_drive(sat, c.drive, 1, 12000.0f, 48000.0f);
        EXPECT_FLOAT_EQ(sat.drive_amount, c.d) << c.drive;
    }
    Saturator sat = new_saturator(48000.0f);
    set_saturator_drive(sat, 1.0f, 1, 12000.0f, 48000.0f);
    EXPECT_FLOAT_EQ(sat.k, 10.5f);
}

TEST(Saturator, FreshStageIsNeutral) {
    const Saturator sat = new_saturator(48000.0f);
    EXPECT_EQ(sat.drive_amount, 0.0f);
    EXPECT_EQ(sat.character, 1);
    EXPECT_EQ(sat.bias, 0.0f);
    EXPECT_EQ(sat.dc_offset, 0.0f);
    EXPECT_EQ(sat.k, 0.50001f);
    EXPECT_EQ(sat.tone_freq, 12000.0f);
    EXPECT_EQ(sat.sample_rate, 48000.0f);
    EXPECT_EQ(sat.oversampled_rate, 96000.0f);
    EXPECT_TRUE(std::isnan(sat.last_drive));
    EXPECT_EQ(sat.last_character, 255);
}

TEST(Saturator, ToneIsClampedToItsRange) {
    Saturator sat = new_saturator(48000.0f);
    set_saturator_drive(sat, 0.0f, 1, 50.0f, 48000.0f);
    EXPECT_EQ(sat.tone_freq, 200.0f);
    set_saturator_drive(sat, 0.0f, 1, 30000.0f, 48000.0f);
    EXPECT_EQ(sat.tone_freq, 23520.0f);
}

TEST(Saturator, CurvesOfEveryCharacter) {
    // Full drive: k = 10.5; reference values computed in double precision.
    const double k = 10.5, x = 0.07;
    const double pi = std::numbers::pi;
    const double expect[6] = {
        std::tanh((0.18 * x * x + x) * k) / std::tanh(1.18 * k),
        std::tanh(x * k) / std::tanh(k),
        std::atan(x * k * 2.2) / std::atan(2.2 * k),
        std::clamp(x, -1.0 / (0.18 * k + 1.0), 1.0 / (0.18 * k + 1.0)) * (0.18 * k + 1.0),
        [&] {
            const double y = x * (0.35 * k + 1.0) + 1.0;
            return 1.0 - std::abs(y - 4.0 * std::floor(0.25 * y) - 2.0);
        }(),
        std::sin(x * (0.6 * k + 1.0) * pi * 0.5),
    };
    for (std::uint8_t ch = 0; ch < 6; ++ch) {
        Saturator sat = new_saturator(48000.0f);
        set_saturator_drive(sat, 1.0f, ch, 12000.0f, 48000.0f);
        EXPECT_NEAR(saturate_sample(sat, static_cast<float>(x)), expect[ch], 2e-6) << int(ch);
        // The DC offset is the curve at the bias (non-zero only for 0 and 1).
        EXPECT_EQ(sat.dc_offset, saturate_sample(sat, sat.bias)) << int(ch);
        EXPECT_EQ(sat.bias, ch <= 1 ? std::sqrt(1.0f) * 0.18f : 0.0f) << int(ch);
    }
}

std::vector<StereoSample> saturator_run(Saturator& sat, const SaturatorParams& p, std::size_t n,
                              float amp = 0.5f, float freq = 1000.0f) {
    std::vector<StereoSample> out;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / 48000.0));
        out.push_back(process_saturator_sample(sat, x, -0.5f * x, p, 48000.0f));
    }
    return out;
}

TEST(Saturator, CharacterSevenIsCharacterOne) {
    Saturator a = new_saturator(48000.0f), b = new_saturator(48000.0f);
    const auto ya = saturator_run(a, {0.6f, 8000.0f, 1.0f, 1, 1}, 256);
    const auto yb = saturator_run(b, {0.6f, 8000.0f, 1.0f, 7, 1}, 256);
    for (std::size_t i = 0; i < ya.size(); ++i) {
        ASSERT_EQ(ya[i].left, yb[i].left) << i;
        ASSERT_EQ(ya[i].right, yb[i].right) << i;
    }
}

TEST(Saturator, SmallSignalHasTheCurveSlope) {
    // Drive 0, character 1: slope k / tanh(k) at 0; 1 kHz sits well inside
    // the anti-alias (21.6 kHz) and tone (12 kHz) pass bands.
    Saturator sat = new_saturator(48000.0f);
    const auto y = saturator_run(sat, {0.0f, 12000.0f, 1.0f, 1, 1}, 4800, 0.01f);
    float peak = 0.0f;
    for (std::size_t i = 2400; i < y.size(); ++i) peak = std::max(peak, std::abs(y[i].left));
    const double slope = 0.50001 / std::tanh(0.50001);
    EXPECT_NEAR(peak, 0.01 * slope, 0.01 * slope * 0.01);
}

TEST(Saturator, MixZeroIsDryAndAboveOneIsFullyWet) {
    Saturator a = new_saturator(48000.0f);
    const auto dry = saturator_run(a, {1.0f, 5000.0f, 0.0f, 0, 1}, 64);
    for (std::size_t i = 0; i < dry.size(); ++i) {
        const float x = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
        EXPECT_EQ(dry[i].left, x);
    }
    Saturator b = new_saturator(48000.0f), c = new_saturator(48000.0f);
    const auto y1 = saturator_run(b, {1.0f, 5000.0f, 1.0f, 0, 1}, 64);
    const auto y3 = saturator_run(c, {1.0f, 5000.0f, 3.0f, 0, 1}, 64);
    for (std::size_t i = 0; i < y1.size(); ++i) EXPECT_EQ(y1[i].left, y3[i].left);
}

TEST(Saturator, OffByteOtherThanOnePassesAndKeepsState) {
    Saturator sat = new_saturator(48000.0f);
    (void)saturator_run(sat, {0.8f, 3000.0f, 1.0f, 2, 1}, 32);
    const Saturator before = sat;
    const StereoSample y = process_saturator_sample(sat, 0.3f, -0.2f, {0.8f, 3000.0f, 1.0f, 2, 2}, 48000.0f);
    EXPECT_EQ(y.left, 0.3f);
    EXPECT_EQ(y.right, -0.2f);
    EXPECT_EQ(sat.prev_l, before.prev_l);
    EXPECT_EQ(sat.aa_l[0], before.aa_l[0]);
    EXPECT_EQ(sat.tone_r_z1, before.tone_r_z1);
}

TEST(Saturator, FirstCallDerivesEvenWithConstructionDefaults) {
    Saturator sat = new_saturator(48000.0f);
    sat.k = 99.0f;  // stale value the first call must replace
    (void)process_saturator_sample(sat, 0.1f, 0.1f, {0.0f, 12000.0f, 1.0f, 1, 1}, 48000.0f);
    EXPECT_EQ(sat.k, 0.50001f);
    EXPECT_EQ(sat.last_drive, 0.0f);
    EXPECT_EQ(sat.last_tone, 12000.0f);
    EXPECT_EQ(sat.last_character, 1);
    EXPECT_EQ(sat.last_sample_rate, 48000.0f);
    // Held parameters: no re-derivation.
    sat.k = 99.0f;
    (void)process_saturator_sample(sat, 0.1f, 0.1f, {0.0f, 12000.0f, 1.0f, 1, 1}, 48000.0f);
    EXPECT_EQ(sat.k, 99.0f);
}

TEST(Saturator, NonFiniteInputsNeverStickInTheFilters) {
    Saturator sat = new_saturator(48000.0f);
    const SaturatorParams p{0.5f, 6000.0f, 1.0f, 0, 1};
    (void)saturator_run(sat, p, 16);
    const BiquadCoeffs tone_before = sat.tone_filter;
    // A NaN tone keeps the previous tone filter.
    (void)process_saturator_sample(sat, 0.1f, 0.1f, {0.5f, NAN, 1.0f, 0, 1}, 48000.0f);
    EXPECT_EQ(sat.tone_filter.b0, tone_before.b0);
    // A NaN sample is dropped from the recursions: later output is finite.
    (void)process_saturator_sample(sat, NAN, INFINITY, p, 48000.0f);
    const auto y = saturator_run(sat, p, 16);
    for (const StereoSample& s : y) {
        EXPECT_TRUE(std::isfinite(s.left));
        EXPECT_TRUE(std::isfinite(s.right));
    }
    // A rate that designs nothing leaves the filters passing audio.
    Saturator zero = new_saturator(0.0f);
    const StereoSample z = process_saturator_sample(zero, 0.2f, 0.2f, {0.0f, 12000.0f, 1.0f, 1, 0 + 1}, 0.0f);
    EXPECT_TRUE(std::isfinite(z.left));
}

}  // namespace
}  // namespace kv::dsp

namespace kv::dsp {
namespace {

// The mono entry point against the stereo call fed the same sample twice:
// the same left output to the bit for every character, a partial mix, a
// stage switched off and on again, and a non-finite input on the way.
TEST(Saturator, MonoSampleIsTheStereoLeftChannel) {
    for (std::uint8_t character = 0; character <= 7; ++character) {
        Saturator mono = new_saturator(48000.0f);
        Saturator stereo = new_saturator(48000.0f);
        for (int i = 0; i < 4000; ++i) {
            const float x = i == 1500 ? std::numeric_limits<float>::infinity()
                                      : 1.3f * std::sin(0.031f * static_cast<float>(i)) * std::cos(0.0007f * static_cast<float>(i));
            SaturatorParams p{i < 2000 ? 0.8f : 3.5f, i < 3000 ? 5000.0f : 900.0f, i < 1000 ? 1.0f : 0.6f, character,
                              static_cast<std::uint8_t>(i >= 2500 && i < 2600 ? 0 : 1)};
            const float got = process_saturator_mono_sample(mono, x, p, 48000.0f);
            const float want = process_saturator_sample(stereo, x, x, p, 48000.0f).left;
            if (std::isnan(want)) {
                ASSERT_TRUE(std::isnan(got)) << int{character} << " " << i;
            } else {
                ASSERT_EQ(got, want) << int{character} << " " << i;
            }
        }
    }
}

// The fast mono form runs the curves' tanh and sin in double-evaluated
// forms: within 1e-6 (-120 dB) of the exact stage for every character,
// drive and mix.
TEST(Saturator, FastMonoFormStaysWithinItsTolerance) {
    for (std::uint8_t character = 0; character <= 6; ++character) {
        for (const float drive : {0.0f, 0.4f, 1.0f, 7.0f}) {
            Saturator exact = new_saturator(48000.0f);
            Saturator fast = new_saturator(48000.0f);
            const SaturatorParams p{drive, 9000.0f, drive > 1.0f ? 0.6f : 1.0f, character, 1};
            for (int i = 0; i < 4000; ++i) {
                const float x = 1.3f * std::sin(0.013f * static_cast<float>(i)) * std::exp(-0.0005f * static_cast<float>(i));
                const float want = process_saturator_mono_sample(exact, x, p, 48000.0f);
                const float got = process_saturator_mono_sample_fast(fast, x, p, 48000.0f);
                ASSERT_NEAR(got, want, 1e-6f) << int{character} << " " << drive << " " << i;
            }
        }
    }
}

// A caller whose settings stay put follows them once and then runs the
// per-sample part alone: the same samples, to the bit, as the full call,
// for every character and a mix inside and outside 0..1 (NaN too).
TEST(Saturator, FollowedOnceRunsAsTheFullCall) {
    for (std::uint8_t character = 0; character <= 6; ++character) {
        for (const float mix : {1.0f, 0.35f, 3.0f, std::numeric_limits<float>::quiet_NaN()}) {
            Saturator full = new_saturator(48000.0f);
            Saturator run = new_saturator(48000.0f);
            const SaturatorParams p{0.7f, 7000.0f, mix, character, 1};
            follow_saturator_params(run, p, 48000.0f);
            const float share = saturator_wet_share(mix);
            for (int i = 0; i < 3000; ++i) {
                // Loud, quiet and non-finite inputs (the memories' flush and
                // clearing paths).
                float x = 1.7f * std::sin(0.021f * static_cast<float>(i)) * std::exp(-0.002f * static_cast<float>(i));
                if (i == 700) x = std::numeric_limits<float>::infinity();
                const float want = process_saturator_mono_sample_fast(full, x, p, 48000.0f);
                const float got = run_saturator_mono_sample_fast(run, x, share);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
                    << int{character} << " " << mix << " " << i;
            }
        }
    }
}

}  // namespace
}  // namespace kv::dsp
