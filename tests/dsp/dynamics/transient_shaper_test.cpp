#include "dsp/dynamics/transient_shaper.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr float kTransientShaperRate = 48000.0f;

// A drum-like test signal: silence, a sharp onset, a decaying body.
std::vector<float> hit_signal(std::size_t n) {
    std::vector<float> x(n, 0.0f);
    for (std::size_t i = 64; i < n; ++i) {
        const float t = static_cast<float>(i - 64) / kTransientShaperRate;
        x[i] = 0.8f * std::exp(-t / 0.05f) * std::sin(2.0f * 3.14159265f * 120.0f * t + 0.3f);
    }
    return x;
}

// The shaper's gain as its formulas give it, step by step, in double.
std::vector<double> reference_gain_db(const std::vector<float>& x, double attack_db, double sustain_db,
                                      double sensitivity) {
    const double sr = kTransientShaperRate;
    const double fa = std::exp(-1.0 / (0.0005 * sr)), fr = std::exp(-1.0 / (0.02 * sr));
    const double sa = std::exp(-1.0 / (0.01 * sr)), sl = std::exp(-1.0 / (0.12 * sr));
    const double ps = 1.0 - std::exp(-1.0 / (0.01 * sr)), gs = 1.0 - std::exp(-1.0 / (0.005 * sr));
    double power = 0, fast = 0, slow = 0, gain = 0;
    std::vector<double> out;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double p = static_cast<double>(x[i]) * x[i];  // (L^2 + R^2) / 2 with L = R
        power = i == 0 ? p : power + (p - power) * ps;
        if (i == 0) {
            fast = slow = power;
        } else {
            fast = fast * (power > fast ? fa : fr) + (1 - (power > fast ? fa : fr)) * power;
            slow = slow * (power > slow ? sa : sl) + (1 - (power > slow ? sa : sl)) * power;
        }
        const double d = 10 * std::log10(std::max(fast, 1e-9)) - 10 * std::log10(std::max(slow, 1e-9));
        const double v = std::clamp((std::clamp(sensitivity, 0.0, 1.0) * 0.85 + 0.15) * d, 0.0, 1.0);
        gain += (v * attack_db + (1 - v) * sustain_db - gain) * gs;
        out.push_back(gain);
    }
    return out;
}

TEST(TransientShaper, FollowsItsFormulas) {
    struct Row {
        float attack, sustain, sensitivity, mix;
    };
    for (const Row row : {Row{12, -6, 0.5f, 1}, Row{-10, 4, 1.0f, 0.5f}, Row{6, 0, 0.0f, 1}}) {
        const std::vector<float> x = hit_signal(4800);
        const std::vector<double> gain = reference_gain_db(x, row.attack, row.sustain, row.sensitivity);
        TransientShaper s;
        const TransientShaperParams p{row.attack, row.sustain, row.sensitivity, row.mix, 1};
        double peak_gain = -100;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const StereoSample y = process_transient_sample(s, x[i], x[i], p, kTransientShaperRate);
            const double g = std::pow(10.0, gain[i] / 20.0);
            const double want = x[i] * (1 - row.mix) + x[i] * g * row.mix;
            ASSERT_NEAR(y.left, want, 2e-4 * std::max(1.0f, std::fabs(x[i]))) << i;
            ASSERT_EQ(y.left, y.right);
            peak_gain = std::max(peak_gain, std::fabs(gain[i]));
        }
        // The onset really moved the gain (the comparison is not vacuous).
        EXPECT_GT(peak_gain, 1.0);
    }
}

TEST(TransientShaper, SwitchedOffPassesAndStartsCleanWhenOnAgain) {
    const std::vector<float> x = hit_signal(2000);
    TransientShaperParams on{12, -12, 1, 1, 1};
    TransientShaperParams off = on;
    off.on = 0;
    TransientShaper used;
    for (float v : x) (void)process_transient_sample(used, v, v, on, kTransientShaperRate);
    const StereoSample passed = process_transient_sample(used, 0.3f, -0.2f, off, kTransientShaperRate);
    EXPECT_EQ(passed.left, 0.3f);
    EXPECT_EQ(passed.right, -0.2f);
    TransientShaper fresh;
    for (float v : x) {
        const StereoSample a = process_transient_sample(used, v, v, on, kTransientShaperRate);
        const StereoSample b = process_transient_sample(fresh, v, v, on, kTransientShaperRate);
        ASSERT_EQ(a.left, b.left);
    }
}

// The detector skips its logarithms where the attack share is surely 0 or 1
// and its power where the gain repeats: after every sample the gain must be
// exactly what the float formula gives from the envelopes the stage holds.
TEST(TransientShaper, ShortcutsKeepTheFormulaToTheBit) {
    struct Row {
        float attack, sustain, sensitivity;
    };
    for (const Row row : {Row{12, -6, 0.5f}, Row{-10, 4, 1.0f}, Row{6, 0, 0.0f}, Row{3, 3, 0.3f}}) {
        std::vector<float> x = hit_signal(12000);
        for (std::size_t i = 6000; i < x.size(); ++i) x[i] = x[i - 6000] * 0.05f;  // a second, quieter hit
        TransientShaper s;
        const TransientShaperParams p{row.attack, row.sustain, row.sensitivity, 1.0f, 1};
        int full = 0, none = 0, between = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float before = s.gain_db;
            const float y = process_transient_sample(s, x[i], x[i], p, kTransientShaperRate).left;
            if (i == 0) continue;  // the first sample seeds the envelopes
            const float fast = std::max(s.fast_env, 1e-9f);
            const float slow = std::max(s.slow_env, 1e-9f);
            const float d = 10.0f * std::log10(fast) - 10.0f * std::log10(slow);
            const float sens = std::clamp(row.sensitivity, 0.0f, 1.0f) * 0.85f + 0.15f;
            const float v = std::clamp(sens * d, 0.0f, 1.0f);
            (v == 0.0f ? none : v == 1.0f ? full : between) += 1;
            const float target = v * p.attack_db + (1.0f - v) * p.sustain_db;
            float want_db = before + (target - before) * s.gain_step;
            if (std::fabs(want_db) < 1e-15f) want_db = 0.0f;
            ASSERT_EQ(s.gain_db, want_db) << i;
            const float g = std::pow(10.0f, want_db / 20.0f);
            ASSERT_EQ(y, x[i] * (1.0f - 1.0f) + x[i] * g * 1.0f) << i;
        }
        // All three cases were met.
        EXPECT_GT(full, 0);
        EXPECT_GT(none, 0);
        EXPECT_GT(between, 0);
    }
}

// The fast mono form: its gain within 1e-4 dB of the exact stage's, the
// output within 1e-6 of it relative to full scale or to the output when
// louder, over settings and levels.
TEST(TransientShaper, FastMonoFormStaysWithinItsTolerance) {
    struct Row {
        float attack, sustain, sensitivity, mix, level;
    };
    const Row rows[] = {{12, -6, 0.5f, 1, 1}, {-10, 4, 1.0f, 0.5f, 1}, {6, 0, 0.0f, 1, 1},
                        {24, -24, 0.7f, 1, 0.01f}, {-24, 24, 0.2f, 0.8f, 1.2f}};
    for (const Row& row : rows) {
        std::vector<float> x = hit_signal(9600);
        for (std::size_t i = 4800; i < x.size(); ++i) x[i] = x[i - 4800] * 0.3f;
        TransientShaper exact;
        TransientShaper fast;
        const TransientShaperParams p{row.attack, row.sustain, row.sensitivity, row.mix, 1};
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float in = x[i] * row.level;
            const float want = process_transient_sample(exact, in, in, p, kTransientShaperRate).left;
            const float got = process_transient_mono_sample_fast(fast, in, p, kTransientShaperRate);
            ASSERT_NEAR(fast.gain_db, exact.gain_db, 1e-4f) << row.attack << " " << i;
            ASSERT_NEAR(got, want, 1e-6f * std::max(1.0f, std::fabs(want))) << row.attack << " " << i;
        }
    }
    // Switched off it passes the input and forgets, like the exact stage.
    TransientShaper s;
    (void)process_transient_mono_sample_fast(s, 0.5f, TransientShaperParams{12, 0, 0.5f, 1, 1}, kTransientShaperRate);
    EXPECT_EQ(process_transient_mono_sample_fast(s, 0.3f, TransientShaperParams{12, 0, 0.5f, 1, 0}, kTransientShaperRate), 0.3f);
    EXPECT_EQ(s.gain_db, 0.0f);
    EXPECT_FALSE(s.env_started);
}

}  // namespace
}  // namespace kv::dsp
