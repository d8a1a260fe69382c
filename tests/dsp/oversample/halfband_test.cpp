#include "dsp/oversample/halfband.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kv::dsp {
namespace {

TEST(HalfbandFir, TapsHaveTheDesignedValues) {
    const std::vector<float> h = design_halfband_fir();
    ASSERT_EQ(h.size(), 33u);
    EXPECT_EQ(h[16], 0.49999997f);
    EXPECT_FLOAT_EQ(h[15], 0.31327409f);
    EXPECT_FLOAT_EQ(h[17], 0.31327409f);
    EXPECT_NEAR(h[1], -7.4639e-5f, 1e-8f);
    EXPECT_NEAR(h[31], -7.4639e-5f, 1e-8f);
    float sum = 0.0f;
    for (std::size_t i = 0; i < 33; ++i) {
        // Symmetric up to the rounding of the single-precision window.
        EXPECT_NEAR(h[i], h[32 - i], std::abs(h[i]) * 1e-5f) << i;
        if (i % 2 == 0 && i != 16) {
            EXPECT_EQ(h[i], 0.0f) << i;
        }
        sum += h[i];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(Upsampler2x, SplitsDoubledTapsIntoPhases) {
    const std::vector<float> h = design_halfband_fir();
    const Upsampler2x up = new_oversampler_2x(h);
    EXPECT_EQ(up.even_taps.size(), 17u);
    EXPECT_EQ(up.odd_taps.size(), 16u);
    EXPECT_EQ(up.len, 17u);
    EXPECT_EQ(up.history.size(), 34u);
    EXPECT_EQ(up.even_taps[8], 2.0f * h[16]);
    EXPECT_EQ(up.odd_taps[0], 2.0f * h[1]);
    // Any tap list works, even an empty one.
    EXPECT_EQ(new_oversampler_2x(std::vector<float>{}).len, 1u);
}

TEST(Upsampler2x, ImpulseGivesDoubledTapsInOrder) {
    const std::vector<float> h = design_halfband_fir();
    Upsampler2x up = new_oversampler_2x(h);
    std::vector<float> in(20, 0.0f);
    in[0] = 1.0f;
    std::vector<float> out(40, -1.0f);
    // One sample per call, as the master limiter feeds it.
    for (std::size_t i = 0; i < in.size(); ++i) {
        oversample_up_2x(up, std::span(in).subspan(i, 1), 1, std::span(out).subspan(2 * i, 2));
    }
    for (std::size_t k = 0; k < 33; ++k) EXPECT_EQ(out[k], 2.0f * h[k]) << k;
    EXPECT_EQ(out[16], 0.99999994f);
    for (std::size_t k = 33; k < 40; ++k) EXPECT_EQ(out[k], 0.0f) << k;
}

TEST(Upsampler2x, ConstantInputSettles) {
    Upsampler2x up = new_oversampler_2x(design_halfband_fir());
    std::vector<float> in(24, 1.0f), out(48);
    oversample_up_2x(up, in, in.size(), out);
    for (std::size_t i = 16; i < 24; ++i) {
        EXPECT_EQ(out[2 * i], 0.99999994f) << i;
        EXPECT_NEAR(out[2 * i + 1], 1.0f, 1e-7f) << i;
    }
}

TEST(Upsampler2x, ShortOutputLimitsTheWork) {
    Upsampler2x up = new_oversampler_2x(design_halfband_fir());
    std::vector<float> in(8, 1.0f), out(5, -1.0f);
    oversample_up_2x(up, in, 8, out);  // room for two inputs only
    EXPECT_EQ(out[4], -1.0f);
    EXPECT_EQ(up.write_pos, 15u);
}

TEST(Downsampler2x, EmitsOnEverySecondInput) {
    Downsampler2x down = new_downsampler_2x(design_halfband_fir());
    ASSERT_EQ(down.len, 33u);
    ASSERT_EQ(down.history.size(), 66u);
    const std::vector<float> one{1.0f};
    std::vector<float> out(1, -1.0f);
    EXPECT_EQ(oversample_down_2x(down, one, 1, out), 0u);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(oversample_down_2x(down, one, 1, out), 1u);
    EXPECT_NE(out[0], -1.0f);
    std::vector<float> four(4, 0.5f), out2(2);
    EXPECT_EQ(oversample_down_2x(down, four, 4, out2), 2u);
}

TEST(Downsampler2x, FlushesTinyOutputsToZero) {
    Downsampler2x down = new_downsampler_2x(design_halfband_fir());
    std::vector<float> in(40, 1e-17f), out(20, -1.0f);
    EXPECT_EQ(oversample_down_2x(down, in, 40, out), 20u);
    for (float y : out) EXPECT_EQ(y, 0.0f);
}

TEST(Downsampler2x, ResetReturnsToAFreshStage) {
    const std::vector<float> h = design_halfband_fir();
    Downsampler2x down = new_downsampler_2x(h);
    Upsampler2x up = new_oversampler_2x(h);
    std::vector<float> in(7, 0.3f), out(14);
    oversample_down_2x(down, in, 7, out);
    oversample_up_2x(up, in, 7, out);
    reset_oversampler(down);
    reset_oversampler(up);
    EXPECT_FALSE(down.phase);
    EXPECT_EQ(down.write_pos, 0u);
    EXPECT_EQ(up.write_pos, 0u);
    for (float v : down.history) EXPECT_EQ(v, 0.0f);
    for (float v : up.history) EXPECT_EQ(v, 0.0f);
}

TEST(Oversampling, NonFiniteInputEntersTheHistoryAsZero) {
    const std::vector<float> h = design_halfband_fir();
    Upsampler2x up = new_oversampler_2x(h);
    Downsampler2x down = new_downsampler_2x(h);
    std::vector<float> in{0.5f, NAN, INFINITY, -INFINITY, 0.25f}, hi(10), lo(5);
    oversample_up_2x(up, in, in.size(), hi);
    EXPECT_EQ(oversample_down_2x(down, hi, hi.size(), lo), 5u);
    for (float v : hi) EXPECT_TRUE(std::isfinite(v));
    for (float v : lo) EXPECT_TRUE(std::isfinite(v));
    for (float v : up.history) EXPECT_TRUE(std::isfinite(v));
}

// A ramp x[i] = 0.01·i comes out as 0.01·(k − delay) once the filters fill.
double ramp_delay(std::size_t stages) {
    const std::vector<float> h = design_halfband_fir();
    std::vector<Upsampler2x> ups;
    std::vector<Downsampler2x> downs;
    for (std::size_t s = 0; s < stages; ++s) {
        ups.push_back(new_oversampler_2x(h));
        downs.push_back(new_downsampler_2x(h));
    }
    double delay = 0.0;
    for (std::size_t k = 0; k < 200; ++k) {
        std::vector<float> buf{0.01f * static_cast<float>(k)};
        for (auto& up : ups) {
            std::vector<float> next(buf.size() * 2);
            oversample_up_2x(up, buf, buf.size(), next);
            buf = next;
        }
        for (auto it = downs.rbegin(); it != downs.rend(); ++it) {
            std::vector<float> next(buf.size() / 2);
            const std::size_t got = oversample_down_2x(*it, buf, buf.size(), next);
            EXPECT_EQ(got, next.size());
            buf = next;
        }
        if (k >= 150) delay = static_cast<double>(k) - buf[0] / 0.01;
    }
    return delay;
}

TEST(Oversampling, RampDelayOfTwoAndFourTimes) {
    EXPECT_NEAR(ramp_delay(1), 15.5, 1e-3);
    EXPECT_NEAR(ramp_delay(2), 23.25, 1e-3);
}

}  // namespace
}  // namespace kv::dsp
