#include "stretch/vocoder/frame_steps.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "stretch/vocoder/fast_math.hpp"

namespace kv::stretch {
namespace {

TEST(FastMath, ApproximationsStayCloseToTheLibrary) {
    for (int i = -200; i <= 200; ++i) {
        const float theta = std::numbers::pi_v<float> * static_cast<float>(i) / 200.0F;
        const SinCos sc = fast_sin_cos(theta);
        EXPECT_NEAR(sc.sin, std::sin(theta), 2e-6F) << theta;
        EXPECT_NEAR(sc.cos, std::cos(theta), 2e-6F) << theta;
        for (const float r : {0.3F, 1.0F, 7.0F}) {
            const float y = r * std::sin(theta), x = r * std::cos(theta);
            EXPECT_NEAR(fast_atan2(y, x), std::atan2(y, x), 2e-6F) << y << " " << x;
        }
    }
    for (int i = 0; i <= 160; ++i) {
        const float a = static_cast<float>(i) * 0.1F;
        EXPECT_NEAR(fast_exp_neg(a) / std::exp(-a), 1.0F, 2e-6F) << a;
    }
    EXPECT_EQ(fast_atan2(0.0F, 0.0F), 0.0F);
    EXPECT_FLOAT_EQ(princarg(3.0F * std::numbers::pi_v<float>), -std::numbers::pi_v<float>);
    EXPECT_NEAR(princarg(7.0F), 7.0F - 2.0F * std::numbers::pi_v<float>, 1e-6F);
}

TEST(CombineChannelSpectra, CancellingChannelsAreAlignedToTheLoudestNotSilenced) {
    const std::array<float, 3> lre{1.0F, 0.5F, -2.0F}, lim{0.0F, 0.5F, 1.0F};
    const std::array<float, 3> rre{-1.0F, 0.5F, 1.0F}, rim{0.0F, 0.5F, -0.5F};
    const std::array<std::span<const float>, 2> re{lre, rre}, im{lim, rim};
    std::array<float, 3> out_re{}, out_im{};
    combine_channel_spectra(re, im, 2, 2, out_re, out_im);
    // Bin 0 cancels exactly: the loudest (first on ties) plus the negated other.
    EXPECT_EQ(out_re[0], 2.0F);
    EXPECT_EQ(out_im[0], 0.0F);
    // Bin 1 adds up as it is.
    EXPECT_EQ(out_re[1], 1.0F);
    EXPECT_EQ(out_im[1], 1.0F);
    // Bin 2 cancels mostly: the left channel is loudest, the right flipped.
    EXPECT_EQ(out_re[2], -3.0F);
    EXPECT_EQ(out_im[2], 1.5F);
}

// One frame's arrays for K = 32.
struct Frame {
    static constexpr std::size_t k = 32;
    std::vector<float> magnitude = std::vector<float>(k + 1, 0.0F);
    std::vector<float> analysis_phase = std::vector<float>(k + 1, 0.0F);
    std::vector<float> true_advance = std::vector<float>(k + 1, 0.0F);
    std::vector<float> flux = std::vector<float>(k + 1, 0.0F);
    std::vector<float> synth_phase = std::vector<float>(k + 1, 0.0F);
    std::vector<std::size_t> peaks = std::vector<std::size_t>(k + 1, 0);
    FrameAnalysis view() { return {magnitude, analysis_phase, true_advance, flux}; }
};

TEST(PropagatePhases, BinsLockToTheirPeakHardOrWithinTheSoftWidth) {
    for (const bool soft : {false, true}) {
        Frame f;
        f.magnitude.assign(Frame::k + 1, 0.1F);
        f.magnitude[5] = 1.0F;  // one peak, flat neighbours
        for (std::size_t i = 0; i <= Frame::k; ++i) {
            f.analysis_phase[i] = 0.05F * static_cast<float>(i);
            f.synth_phase[i] = -0.4F;
            f.true_advance[i] = 0.01F * static_cast<float>(i);
        }
        const float x = 2.0F;
        const std::size_t count = propagate_phases(Frame::k, f.view(), f.synth_phase, f.peaks, x, soft, 1.0F / 9.0F);
        ASSERT_EQ(count, 1U);
        EXPECT_EQ(f.peaks[0], 5U);
        const float peak_offset = princarg(-0.4F + 0.05F * 2.0F - 0.25F);
        for (std::size_t j = 0; j <= Frame::k; ++j) {
            const float own = princarg(-0.4F + 0.01F * static_cast<float>(j) * x);
            const float locked = princarg(peak_offset + f.analysis_phase[j]);
            const std::size_t d = j > 5 ? j - 5 : 5 - j;
            if (!soft || d == 0) {
                EXPECT_NEAR(f.synth_phase[j], j == 5 ? own : locked, 1e-5F) << j;
            } else if (d > 12) {
                EXPECT_NEAR(f.synth_phase[j], own, 1e-6F) << j;  // beyond the soft width
            } else {
                // In between: a weighted mix, closer to the lock near the peak.
                const float to_lock = std::fabs(princarg(f.synth_phase[j] - locked));
                const float to_own = std::fabs(princarg(f.synth_phase[j] - own));
                if (d <= 2) {
                    EXPECT_LT(to_lock, to_own) << j;
                }
                if (d >= 6) {
                    EXPECT_GT(to_lock, to_own) << j;
                }
            }
        }
    }
}

TEST(PhaseRotation, NoPeaksGiveThePlainDifferenceAndFullDiffusionGivesRootEight) {
    PhaseDiffuser diffuser = new_phase_diffuser(Frame::k);
    EXPECT_FLOAT_EQ(diffuser.gain_table[64], 2.828427F);
    EXPECT_FLOAT_EQ(diffuser.gain_table[0], 1.0F);
    Frame f;
    // A monotonic spectrum has no peak.
    for (std::size_t i = 0; i <= Frame::k; ++i) {
        f.magnitude[i] = static_cast<float>(i);
        f.synth_phase[i] = 0.3F;
        f.analysis_phase[i] = -0.2F;
    }
    EXPECT_EQ(propagate_phases(Frame::k, f.view(), f.synth_phase, f.peaks, 1.0F, true, 1.0F / 9.0F), 0U);
    std::vector<float> c(Frame::k + 1), s(Frame::k + 1);
    phase_rotation(diffuser, Frame::k, f.magnitude, f.synth_phase, f.analysis_phase, f.peaks, 0, 1.0F, c, s);
    for (std::size_t i = 0; i <= Frame::k; ++i) {
        EXPECT_NEAR(c[i], std::cos(0.5F), 1e-6F);
        EXPECT_NEAR(s[i], std::sin(0.5F), 1e-6F);
    }

    // Flat noise-like magnitudes with one weak peak: far from it, full
    // diffusion spreads the phase over ±π at gain √8.
    for (std::size_t i = 0; i <= Frame::k; ++i) f.magnitude[i] = 1.0F;
    f.magnitude[2] = 1.01F;
    f.peaks[0] = 2;
    const std::uint32_t before = diffuser.hop_counter;
    phase_rotation(diffuser, Frame::k, f.magnitude, f.synth_phase, f.analysis_phase, f.peaks, 1, 1.0F, c, s);
    EXPECT_EQ(diffuser.hop_counter, before + 1);
    float lowest = 1.0F, highest = -1.0F;
    for (std::size_t i = 20; i <= Frame::k; ++i) {
        EXPECT_NEAR(std::hypot(c[i], s[i]), 2.828427F, 1e-4F) << i;
        const float phi = princarg(std::atan2(s[i], c[i]) - 0.5F);
        lowest = std::min(lowest, phi);
        highest = std::max(highest, phi);
    }
    EXPECT_GT(highest - lowest, 2.0F);  // spread, not a constant offset
    // The spread repeats exactly once the counter is back where it was.
    std::vector<float> c2(Frame::k + 1), s2(Frame::k + 1);
    diffuser.hop_counter = before;
    phase_rotation(diffuser, Frame::k, f.magnitude, f.synth_phase, f.analysis_phase, f.peaks, 1, 1.0F, c2, s2);
    EXPECT_EQ(c2, c);
    EXPECT_EQ(s2, s);
}

TEST(AnalyzeFrame, SilenceScoresZeroAndAnOnsetScoresHigh) {
    constexpr std::size_t k = 16;
    std::vector<float> re(k + 1, 0.0F), im(k + 1, 0.0F);
    std::vector<float> prev_phase(k + 1, 0.0F), expected(k + 1, 0.0F), prev_mag(k + 1, 0.0F);
    std::vector<float> mag(k + 1), phase(k + 1), advance(k + 1), flux(k + 1);
    const AnalysisMemory memory{prev_phase, expected, prev_mag};
    const FrameAnalysis out{mag, phase, advance, flux};
    EXPECT_EQ(analyze_frame(re, im, k, memory, out), 0.0F);
    std::fill(re.begin(), re.end(), 1.0F);
    const float onset = analyze_frame(re, im, k, memory, out);
    EXPECT_GT(onset, 1.0F);
    EXPECT_EQ(prev_mag[3], 1.0F);
    EXPECT_EQ(analyze_frame(re, im, k, memory, out), 0.0F);  // steady: no rising flux
}

}  // namespace
}  // namespace kv::stretch
