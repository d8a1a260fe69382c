#include "dsp/dynamics/channel_comp.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr float kChannelCompRate = 48000.0f;

double slope_of(double ratio) { return 1.0 - 1.0 / std::max(ratio, 1.0); }

// The gain computer as written: hard knee, or quadratic inside the knee.
double reduction(double over, double ratio, double knee) {
    const double s = slope_of(ratio);
    if (knee <= 0) return over > 0 ? s * over : 0.0;
    if (over <= -knee / 2) return 0.0;
    if (over >= knee / 2) return s * over;
    return s * (over + knee / 2) * (over + knee / 2) / (2 * knee);
}

TEST(ChannelComp, ThresholdRatioKneeOnTheFirstSample) {
    // The detector starts at the first sample's power, so the first output
    // is x * 10^(-G/20) * make-up exactly.
    struct Row {
        float level, threshold, ratio, knee, makeup;
    };
    const Row rows[] = {
        {0.5f, -24, 4, 0, 0},   // 18 dB over, hard knee
        {0.5f, -3, 4, 0, 0},    // below: no reduction
        {0.5f, -6, 4, 6, 0},    // inside the knee
        {0.5f, -3, 2, 12, 0},   // inside, below the threshold
        {0.5f, -40, 20, 6, 3},  // far above with make-up
        {0.5f, -24, 0.5f, 0, 0},  // ratio below 1: none
    };
    for (const Row& r : rows) {
        ChannelComp s;
        ChannelCompParams p;
        p.threshold_db = r.threshold;
        p.ratio = r.ratio;
        p.knee_db = r.knee;
        p.makeup_db = r.makeup;
        p.on = 1;
        const StereoSample y = process_channel_comp_sample(s, r.level, -r.level, r.level, -r.level, p, kChannelCompRate);
        const double over = 10 * std::log10(double{r.level} * r.level) - r.threshold;
        const double g = reduction(over, r.ratio, r.knee);
        const double want = r.level * std::pow(10.0, (-g + r.makeup) / 20.0);
        EXPECT_NEAR(y.left, want, 1e-5) << r.threshold << " " << r.knee;
        EXPECT_NEAR(y.right, -want, 1e-5);
        EXPECT_NEAR(s.gain_reduction, g, 1e-4);
    }
}

TEST(ChannelComp, CharacterRowsScaleTimesAndDrive) {
    // Rows: attack scale, release scale, drive, drive per dB, bias.
    const double rows[5][5] = {{1, 1, 0, 0, 0},
                               {1.6, 2.2, 0.1, 0.06, 0.7},
                               {0.4, 0.7, 0.22, 0.1, 0.15},
                               {0.8, 1.0, 0.08, 0.05, 0.1},
                               {1.2, 1.4, 0.16, 0.09, 0.9}};
    for (std::uint8_t c = 0; c <= 5; ++c) {
        const double* row = rows[std::min<int>(c, 4)];
        ChannelCompParams p;
        p.threshold_db = -30;
        p.ratio = 4;
        p.attack = 0.002f;
        p.release = 0.05f;
        p.character = c;
        p.on = 1;
        ChannelComp s;
        // Quiet, then a step up (attack), then a step down (release).
        const float in[3] = {0.05f, 0.9f, 0.1f};
        double env = 0;
        for (int i = 0; i < 3; ++i) {
            const double pw = double{in[i]} * in[i];
            if (i == 0) {
                env = pw;
            } else {
                const double a = std::exp(-1.0 / std::max(row[0] * 0.002 * kChannelCompRate, 1.0));
                const double r = std::exp(-1.0 / std::max(row[1] * 0.05 * kChannelCompRate, 1.0));
                const double k = pw > env ? a : r;
                env = (1 - k) * pw + k * env;
            }
            const double g = reduction(10 * std::log10(env) + 30, 4, 0);
            double y = in[i] * std::pow(10.0, -g / 20);
            if (row[2] > 0) {
                const double q = row[2] * (g * row[3] + 1) + 1, b = row[4] / 2;
                y = (std::tanh((y + b) * q) - std::tanh(b * q)) / q;
            }
            const StereoSample out = process_channel_comp_sample(s, in[i], in[i], in[i], in[i], p, kChannelCompRate);
            EXPECT_NEAR(out.left, y, 2e-5) << "character " << int{c} << " sample " << i;
        }
    }
}

TEST(ChannelComp, SideChainHighPassAndMix) {
    // A DC key is removed by the high-pass: after a while nothing is
    // reduced, while the same key unfiltered keeps reducing.
    ChannelCompParams p;
    p.threshold_db = -20;
    p.ratio = 8;
    p.sidechain_hz = 100;
    p.release = 0.01f;
    p.mix = 0.5f;
    p.on = 1;
    ChannelComp filtered;
    ChannelComp plain;
    ChannelCompParams unfiltered = p;
    unfiltered.sidechain_hz = 0;
    StereoSample a{}, b{};
    for (int i = 0; i < 48000; ++i) {
        a = process_channel_comp_sample(filtered, 0.5f, 0.5f, 0.8f, 0.8f, p, kChannelCompRate);
        b = process_channel_comp_sample(plain, 0.5f, 0.5f, 0.8f, 0.8f, unfiltered, kChannelCompRate);
    }
    EXPECT_NEAR(a.left, 0.5f, 1e-4);
    const double g = reduction(10 * std::log10(0.64) + 20, 8, 0);
    EXPECT_NEAR(b.left, 0.5 * 0.5 * std::pow(10.0, -g / 20) + 0.5 * 0.5, 1e-4);
}

TEST(ChannelComp, SwitchedOffPassesAndStartsCleanWhenOnAgain) {
    ChannelCompParams on;
    on.threshold_db = -30;
    on.sidechain_hz = 60;
    on.character = 2;
    on.on = 1;
    ChannelCompParams off = on;
    off.on = 0;
    ChannelComp used;
    for (int i = 0; i < 128 * 3; ++i) {
        const float x = 0.7f * std::sin(0.01f * static_cast<float>(i));
        (void)process_channel_comp_sample(used, x, x, x, x, on, kChannelCompRate);
    }
    const StereoSample passed = process_channel_comp_sample(used, 0.25f, 0.5f, 1, 1, off, kChannelCompRate);
    EXPECT_EQ(passed.left, 0.25f);
    EXPECT_EQ(passed.right, 0.5f);
    EXPECT_EQ(used.gain_reduction, 0.0f);
    ChannelComp fresh;
    for (int i = 0; i < 2000; ++i) {
        const float x = 0.6f * std::sin(0.02f * static_cast<float>(i));
        const StereoSample a = process_channel_comp_sample(used, x, x, x, x, on, kChannelCompRate);
        const StereoSample b = process_channel_comp_sample(fresh, x, x, x, x, on, kChannelCompRate);
        ASSERT_EQ(a.left, b.left) << i;
    }
}

}  // namespace
}  // namespace kv::dsp

namespace kv::dsp {
namespace {

// The mono entry point against the stereo call with the sample as both
// channels and both side-chain inputs: the same left output to the bit for
// every character (the driven ones included), a partial mix, auto make-up,
// a filtered side chain and a stage switched off and on again.
TEST(ChannelComp, MonoSampleIsTheStereoLeftChannel) {
    for (std::uint8_t character = 0; character <= 5; ++character) {
        ChannelComp mono{};
        ChannelComp stereo{};
        for (int i = 0; i < 6000; ++i) {
            const float x = 0.9f * std::sin(0.05f * static_cast<float>(i)) * (i % 1200 < 300 ? 1.0f : 0.1f);
            ChannelCompParams p;
            p.threshold_db = -30.0f;
            p.ratio = 6.0f;
            p.attack = 0.002f;
            p.release = 0.05f;
            p.makeup_db = 3.0f;
            p.knee_db = i < 3000 ? 0.0f : 6.0f;
            p.sidechain_hz = i < 4000 ? 0.0f : 120.0f;
            p.mix = i < 2000 ? 1.0f : 0.7f;
            p.auto_makeup = i < 1000 ? 0.0f : 0.5f;
            p.character = character;
            p.on = static_cast<std::uint8_t>(i >= 2500 && i < 2700 ? 0 : 1);
            const float got = process_channel_comp_mono_sample(mono, x, p, kChannelCompRate);
            const float want = process_channel_comp_sample(stereo, x, x, x, x, p, kChannelCompRate).left;
            ASSERT_EQ(got, want) << int{character} << " " << i;
        }
    }
}

// A signal that rises through the threshold and the knee slowly and falls
// back: loud and quiet stretches, both edges of the knee.
std::vector<float> swell(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float u = static_cast<float>(i) / static_cast<float>(n);
        const float db = -70.0f + 70.0f * (u < 0.5f ? 2.0f * u : 2.0f - 2.0f * u);
        x[i] = std::pow(10.0f, db / 20.0f) * std::sin(0.07f * static_cast<float>(i));
    }
    return x;
}

// Below the knee the detector skips its logarithm and a repeated gain its
// power: after every sample the reduction must be exactly what the float
// formula gives from the mean square the stage holds.
TEST(ChannelComp, ShortcutsKeepTheFormulaToTheBit) {
    struct Row {
        float threshold, knee;
    };
    const std::vector<float> x = swell(24000);
    for (const Row row : {Row{-24, 0}, Row{-24, 12}, Row{-40, 6}, Row{-60, 24}, Row{0, 0}}) {
        ChannelComp s{};
        ChannelCompParams p;
        p.threshold_db = row.threshold;
        p.knee_db = row.knee;
        p.ratio = 4.0f;
        p.attack = 0.001f;
        p.release = 0.05f;
        p.on = 1;
        int quiet = 0, reduced = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float y = process_channel_comp_mono_sample(s, x[i], p, kChannelCompRate);
            const float over = 10.0f * std::log10(std::max(s.env, 1e-9f)) - p.threshold_db;
            const float g = channel_comp_gain_reduction(over, p.ratio, p.knee_db);
            ASSERT_EQ(s.gain_reduction, g) << row.threshold << " " << row.knee << " " << i;
            ASSERT_EQ(y, x[i] * (std::pow(10.0f, (0.0f * s.auto_makeup_db - g) / 20.0f) * s.makeup_gain)) << i;
            (g == 0.0f ? quiet : reduced) += 1;
        }
        EXPECT_GT(quiet, 0);
        if (row.threshold < 0.0f) {
            EXPECT_GT(reduced, 0);
        }
    }
}

// The fast mono form: reduction within 1e-4 dB of the exact stage's and the
// output within 1e-6 (-120 dB) of it, for every character (the driven ones
// run tanh), with and without knee, make-up and auto make-up.
TEST(ChannelComp, FastMonoFormStaysWithinItsTolerance) {
    const std::vector<float> x = swell(12000);
    for (std::uint8_t character = 0; character <= 4; ++character) {
        for (const float knee : {0.0f, 9.0f}) {
            ChannelComp exact{};
            ChannelComp fast{};
            ChannelCompParams p;
            p.threshold_db = -30.0f;
            p.ratio = 8.0f;
            p.attack = 0.002f;
            p.release = 0.08f;
            p.makeup_db = 4.0f;
            p.knee_db = knee;
            p.auto_makeup = knee > 0.0f ? 0.5f : 0.0f;
            p.character = character;
            p.on = 1;
            float peak_reduction = 0.0f;
            for (std::size_t i = 0; i < x.size(); ++i) {
                const float want = process_channel_comp_mono_sample(exact, x[i], p, kChannelCompRate);
                const float got = process_channel_comp_mono_sample_fast(fast, x[i], p, kChannelCompRate);
                ASSERT_NEAR(fast.gain_reduction, exact.gain_reduction, 1e-4f) << int{character} << " " << i;
                ASSERT_NEAR(got, want, 1e-6f) << int{character} << " " << knee << " " << i;
                peak_reduction = std::max(peak_reduction, exact.gain_reduction);
            }
            EXPECT_GT(peak_reduction, 20.0f);  // the comparison covered real compression
        }
    }
}

}  // namespace
}  // namespace kv::dsp
