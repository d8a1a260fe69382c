#include "dsp/dynamics/transient_shaper.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr float kRate = 48000.0f;

// A drum-like test signal: silence, a sharp onset, a decaying body.
std::vector<float> hit_signal(std::size_t n) {
    std::vector<float> x(n, 0.0f);
    for (std::size_t i = 64; i < n; ++i) {
        const float t = static_cast<float>(i - 64) / kRate;
        x[i] = 0.8f * std::exp(-t / 0.05f) * std::sin(2.0f * 3.14159265f * 120.0f * t + 0.3f);
    }
    return x;
}

// The shaper's gain as its formulas give it, step by step, in double.
std::vector<double> reference_gain_db(const std::vector<float>& x, double attack_db, double sustain_db,
                                      double sensitivity) {
    const double sr = kRate;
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
            const StereoSample y = process_transient_sample(s, x[i], x[i], p, kRate);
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
    for (float v : x) (void)process_transient_sample(used, v, v, on, kRate);
    const StereoSample passed = process_transient_sample(used, 0.3f, -0.2f, off, kRate);
    EXPECT_EQ(passed.left, 0.3f);
    EXPECT_EQ(passed.right, -0.2f);
    TransientShaper fresh;
    for (float v : x) {
        const StereoSample a = process_transient_sample(used, v, v, on, kRate);
        const StereoSample b = process_transient_sample(fresh, v, v, on, kRate);
        ASSERT_EQ(a.left, b.left);
    }
}

}  // namespace
}  // namespace kv::dsp
