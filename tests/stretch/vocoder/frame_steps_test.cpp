/*
 * Checks the vocoder's per-frame arithmetic in two ways: against hand-worked values and
 * tolerances, and bit for bit against slow reference forms in the namespace plain. A frame passes
 * through analyze_frame, whose magnitudes, phases and advances feed propagate_phases; the peaks
 * and synthesis phases from there feed phase_rotation. The last test runs that whole chain on
 * generated spectra, so an error early on shows up in the later comparisons too. Generated inputs
 * come from fixed seeds, which makes a failure repeat. Bins run from 0 to k inclusive, so per-bin
 * arrays hold k + 1 entries.
 */
#include "stretch/vocoder/frame_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <cmath>
#include <numbers>
#include <vector>

#include "stretch/vocoder/fast_math.hpp"

namespace kv::stretch {
namespace {

TEST(FastMath, ApproximationsStayCloseToTheLibrary) {
    // Covers −π to π in steps of π/200. The angle is compared with std::atan2 on the same y and x,
    // not with theta, because near ±π a rounding of the sine may flip its sign and move the answer
    // by 2π.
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
    // The quotient bounds the relative error. At a = 16 the true value is about 1.1e-7, so an
    // absolute bound of 2e-6 would accept even a result of zero.
    for (int i = 0; i <= 160; ++i) {
        const float a = static_cast<float>(i) * 0.1F;
        EXPECT_NEAR(fast_exp_neg(a) / std::exp(-a), 1.0F, 2e-6F) << a;
    }
    EXPECT_EQ(fast_atan2(0.0F, 0.0F), 0.0F);
    // Pins which end of the range an odd multiple of π folds to: −π, not +π.
    EXPECT_FLOAT_EQ(princarg(3.0F * std::numbers::pi_v<float>), -std::numbers::pi_v<float>);
    EXPECT_NEAR(princarg(7.0F), 7.0F - 2.0F * std::numbers::pi_v<float>, 1e-6F);
}

TEST(CombineChannelSpectra, CancellingChannelsAreAlignedToTheLoudestNotSilenced) {
    // Each column is one bin. The values are exact in binary, as are their sums, which is why the
    // results can be compared with EXPECT_EQ.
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
    // Flipping the right channel gives −2 − 1 = −3 and 1 + 0.5 = 1.5. The plain sum would be −1
    // and 0.5, only half the left channel's magnitude.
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
    // Sized for every bin, but after propagate_phases only the first entries, as many as the count
    // it returns, belong to that frame.
    std::vector<std::size_t> peaks = std::vector<std::size_t>(k + 1, 0);
    // Refers to the vectors, so the Frame must outlive the view. synth_phase and peaks stay out of
    // it because propagate_phases takes them as separate arguments and writes to them.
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
        // A sharpness of 1/9 means a soft width of 3 bins: the lock's weight at distance d is
        // exp(−d²/9).
        const std::size_t count = propagate_phases(Frame::k, f.view(), f.synth_phase, f.peaks, x, soft, 1.0F / 9.0F);
        ASSERT_EQ(count, 1U);
        EXPECT_EQ(f.peaks[0], 5U);
        // The peak's own phase after the advance is −0.4 + 0.05 · 2 = −0.3; less its analysis
        // phase 0.05 · 5 = 0.25, the offset all bins locked to it share is −0.55.
        const float peak_offset = princarg(-0.4F + 0.05F * 2.0F - 0.25F);
        for (std::size_t j = 0; j <= Frame::k; ++j) {
            const float own = princarg(-0.4F + 0.01F * static_cast<float>(j) * x);
            const float locked = princarg(peak_offset + f.analysis_phase[j]);
            const std::size_t d = j > 5 ? j - 5 : 5 - j;
            if (!soft || d == 0) {
                EXPECT_NEAR(f.synth_phase[j], j == 5 ? own : locked, 1e-5F) << j;
            } else if (d > 12) {
                // The exponent d²/9 passes 16 from d = 13 on (169/9 is about 18.8), where the lock
                // is dropped altogether.
                EXPECT_NEAR(f.synth_phase[j], own, 1e-6F) << j;  // beyond the soft width
            } else {
                // In between: a weighted mix, closer to the lock near the peak.
                const float to_lock = std::fabs(princarg(f.synth_phase[j] - locked));
                const float to_own = std::fabs(princarg(f.synth_phase[j] - own));
                // At d = 2 the lock weighs exp(−4/9), about 0.64; at d = 6 only exp(−4), about
                // 0.02. Distances 3 to 5 lie around the crossover and are left unasserted.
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
        // The largest value sits in the last bin, which cannot be a peak because it has no upper
        // neighbour.
        f.magnitude[i] = static_cast<float>(i);
        f.synth_phase[i] = 0.3F;
        f.analysis_phase[i] = -0.2F;
    }
    // true_advance is still zero, so the synthesis phase stays 0.3 and the rotation expected below
    // is 0.3 − (−0.2) = 0.5, at gain one although the amount is 1: without peaks nothing is
    // diffused.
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
    // Written by hand, as phase_rotation relies on the peak list and count it is given.
    f.peaks[0] = 2;
    const std::uint32_t before = diffuser.hop_counter;
    phase_rotation(diffuser, Frame::k, f.magnitude, f.synth_phase, f.analysis_phase, f.peaks, 1, 1.0F, c, s);
    EXPECT_EQ(diffuser.hop_counter, before + 1);
    float lowest = 1.0F, highest = -1.0F;
    for (std::size_t i = 20; i <= Frame::k; ++i) {
        EXPECT_NEAR(std::hypot(c[i], s[i]), 2.828427F, 1e-4F) << i;
        // Takes off the plain difference of 0.5, leaving only the random part of the phase.
        const float phi = princarg(std::atan2(s[i], c[i]) - 0.5F);
        lowest = std::min(lowest, phi);
        highest = std::max(highest, phi);
    }
    EXPECT_GT(highest - lowest, 2.0F);  // spread, not a constant offset
    // The spread repeats exactly once the counter is back where it was.
    std::vector<float> c2(Frame::k + 1), s2(Frame::k + 1);
    // The counter seeds the random phases and moves on by one with each call, so it has to be put
    // back before the call.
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
    // Every bin rises from 0 to 1. Bins 4 to 16 score 13 + 130/16 = 21.125 with their frequency
    // weights, and divided by the total magnitude 17 that is about 1.24.
    const float onset = analyze_frame(re, im, k, memory, out);
    EXPECT_GT(onset, 1.0F);
    // The call stored this frame's magnitudes through the memory, so the same spectrum next time
    // has a flux of zero.
    EXPECT_EQ(prev_mag[3], 1.0F);
    EXPECT_EQ(analyze_frame(re, im, k, memory, out), 0.0F);  // steady: no rising flux
}


// The frame steps' reference behaviour written bin by bin from the formulas,
// with the library's fmin, fmax and ldexp where the approximations name
// them: the steps compute eight bins at a time and without those calls,
// and must still equal this bit for bit.
namespace plain {

// Evaluates the polynomial on the smaller over the larger magnitude, a ratio from 0 to 1 for
// finite input, then unfolds the angle. For y = 2, x = −1 the ratio 0.5 gives 0.464, the swap
// makes it 1.107 and the negative x makes it 2.034.
float atan2(float y, float x) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    // fmax and fmin return the other operand when one is NaN: y = NaN with x = 1 gives a ratio of
    // 1 and about π/4. The bit comparison feeds NaN in, so fast_atan2 must do the same.
    const float hi = std::fmax(ax, ay);
    const float a = hi > 0.0F ? std::fmin(ax, ay) / hi : 0.0F;
    const float t = a * a;
    float p = a * (0.99999934F +
                   t * (-0.3332986F +
                        t * (0.19946535F +
                             t * (-0.13908483F +
                                  t * (0.09641838F + t * (-0.055907615F + t * (0.021859808F - 0.0040537254F * t)))))));
    // The order matters: undo the swap of the axes first, then mirror for negative x, and apply
    // the sign of y last.
    if (ay > ax) p = 0.5F * kPi - p;
    if (x < 0.0F) p = kPi - p;
    // −0 is not below zero, so y = −0 takes the positive branch, and with x = −1 the result is +π
    // where std::atan2 gives −π.
    return y < 0.0F ? -p : p;
}

// Computes 2 to the power −1.442695a, with the fraction from a polynomial and the whole part as an
// exponent. For a = 2, y is about 2.885; the fraction gives about 0.541, and two halvings make it
// 0.135.
float exp_neg(float a) {
    // The cap stops the exponent at −126, so a huge a gives about 2^−126, not zero.
    const float y = std::fmin(1.442695F * a, 126.0F);
    const float whole = std::floor(y);
    const float f = y - whole;
    const float poly =
        0.99999994F + f * (-0.69314325F + f * (0.24018002F + f * (-0.05530109F + f * (0.009212569F - 0.0009482315F * f))));
    return std::ldexp(poly, -static_cast<int>(whole));
}

float analyze(std::span<const float> re, std::span<const float> im, std::size_t k, std::vector<float>& prev_phase,
              std::span<const float> expected, std::vector<float>& prev_magnitude, std::vector<float>& magnitude,
              std::vector<float>& phase, std::vector<float>& advance, std::vector<float>& flux) {
    float total = 0.0F;
    for (std::size_t i = 0; i <= k; ++i) {
        const float mag = std::sqrt(re[i] * re[i] + im[i] * im[i]);
        const float ph = plain::atan2(im[i], re[i]);
        magnitude[i] = mag;
        phase[i] = ph;
        // Must come before the next line, which overwrites the previous magnitude; likewise the
        // advance is worked out before prev_phase is replaced.
        flux[i] = mag - prev_magnitude[i];
        prev_magnitude[i] = mag;
        // Only the deviation from the expected advance is wrapped, and the expected value is then
        // added back whole. Wrapping the sum would lose the full turns that higher bins make
        // between frames.
        advance[i] = princarg(ph - prev_phase[i] - expected[i]) + expected[i];
        prev_phase[i] = ph;
        // Added in ascending bin order. Float addition depends on the order, so another one could
        // change the score's last bits.
        total += mag;
    }
    float peak = 0.0F;
    // Needs a pass of its own, since the 1 % threshold below compares each bin with the loudest of
    // the whole frame.
    for (std::size_t i = 0; i <= k; ++i) peak = std::max(peak, magnitude[i]);
    float score = 0.0F;
    // Skips bins 0 to 3, but with k below 4 starts at k so that one bin is still scored.
    for (std::size_t i = std::min<std::size_t>(k, 4); i <= k; ++i) {
        if (flux[i] > 0.0F && magnitude[i] > 0.01F * peak) {
            score += (1.0F + static_cast<float>(i) / static_cast<float>(k)) * flux[i];
        }
    }
    return total > 1e-9F ? score / total : 0.0F;
}

// Peaks as propagate_phases finds them; each bin's nearest peak by search.
void lock(std::size_t k, std::span<const float> magnitude, std::span<const float> analysis_phase,
          std::span<const float> advance, std::vector<float>& synth, float x, bool soft, float sharpness) {
    for (std::size_t i = 0; i <= k; ++i) synth[i] = princarg(synth[i] + advance[i] * x);
    std::vector<std::size_t> peaks;
    const auto& m = magnitude;
    for (std::size_t j = 1; j < k; ++j) {
        // Strict towards lower bins and not towards higher ones, so a plateau yields one peak: in
        // 1, 3, 3, 1 only the first 3 counts.
        if (!(m[j] > 1e-6F && m[j] > m[j - 1] && m[j] >= m[j + 1])) continue;
        if (j >= 2 && !(m[j] > m[j - 2])) continue;
        if (j + 2 <= k && !(m[j] >= m[j + 2])) continue;
        peaks.push_back(j);
    }
    // Without a peak every bin keeps its own advanced phase.
    if (peaks.empty()) return;
    const std::vector<float> advanced = synth;
    for (std::size_t j = 0; j <= k; ++j) {
        std::size_t p = peaks[0];
        for (const std::size_t q : peaks) {
            const std::size_t dq = q > j ? q - j : j - q, dp = p > j ? p - j : j - p;
            // Peaks are in ascending order, so on a tie the later one replaces the earlier: with
            // peaks at 4 and 8, bin 6 goes to 8.
            if (dq <= dp) p = q;  // on equal distance the higher peak
        }
        if (p == j) continue;
        const float locked = princarg(princarg(advanced[p] - analysis_phase[p]) + analysis_phase[j]);
        if (!soft) {
            synth[j] = locked;
            continue;
        }
        const auto d = static_cast<float>(p > j ? p - j : j - p);
        const float a = d * d * sharpness;
        if (a > 16.0F) continue;
        const float g = plain::exp_neg(a);
        // Takes the lock unmixed once a is at most about 0.001; a bin next to its peak gets there
        // only with a soft width of about 32 or more.
        if (g >= 0.999F) {
            synth[j] = locked;
            continue;
        }
        const SinCos own = fast_sin_cos(advanced[j]);
        const SinCos to = fast_sin_cos(locked);
        // Mixes unit vectors, not angles: the average of 3.1 and −3.1 as numbers is 0, while their
        // vectors correctly meet near π.
        synth[j] = plain::atan2((1.0F - g) * own.sin + g * to.sin, (1.0F - g) * own.cos + g * to.cos);
    }
}

}  // namespace plain

::testing::AssertionResult same_bits(std::span<const float> a, std::span<const float> b) {
    // Runs over the length of a, so b must be at least as long.
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Comparing bit patterns tells 0 from −0 and lets identical NaNs match, neither of which
        // == would do.
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
            return ::testing::AssertionFailure() << "bin " << i << ": " << a[i] << " and " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(FastMath, LibraryFreeFormsEqualTheFormulasBitForBit) {
    std::vector<float> values = {0.0F, -0.0F, 1e-30F, -1e-30F, 1e-45F, 0.5F, -0.5F, 1.0F, -1.0F, 3.0F, 1e30F, -1e30F,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
    std::uint32_t seed = 11;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 1664525U + 1013904223U;
        // The top 24 bits fit a float exactly and give −0.5 up to just under 0.5; the low part of
        // the seed then scales by 2^−20 to 2^19, so pairs differ widely in size.
        values.push_back(std::ldexp(static_cast<float>(seed >> 8) / 16777216.0F - 0.5F, static_cast<int>(seed % 40) - 20));
    }
    for (const float y : values) {
        for (const float x : values) {
            const float got = fast_atan2(y, x), want = plain::atan2(y, x);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << y << " " << x;
        }
    }
    for (int i = 0; i <= 20000; ++i) {
        const float a = static_cast<float>(i) * 0.0008F;  // 0 to 16
        ASSERT_EQ(std::bit_cast<std::uint32_t>(fast_exp_neg(a)), std::bit_cast<std::uint32_t>(plain::exp_neg(a))) << a;
    }
}

// Random spectra with peaks and random phases at sizes whose bins fill
// whole groups of eight and sizes that leave a tail, hard and soft locking:
// analyze_frame and propagate_phases equal the bin-by-bin forms bit for bit.
TEST(FrameSteps, GroupedBinsEqualTheBinByBinForms) {
    std::uint32_t seed = 3;
    auto next = [&] {
        seed = seed * 1664525U + 1013904223U;
        return static_cast<float>(seed >> 8) / 16777216.0F;
    };
    // These are values of k, one less than the bin count: 7 makes exactly one group of eight, 13
    // makes one group and six left over.
    for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{13}, std::size_t{64},
                                std::size_t{517}, std::size_t{1024}, std::size_t{2048}}) {
        for (const bool soft : {false, true}) {
            for (const float width : {0.5F, 3.0F, 9.0F}) {
                const std::size_t bins = k + 1;
                std::vector<float> re(bins), im(bins), expected(bins), prev_phase(bins), prev_mag(bins);
                for (std::size_t i = 0; i < bins; ++i) {
                    const float level = (i % 11 == 3) ? 2.0F : 0.05F * next();  // harmonic-like peaks over noise
                    const float angle = kTwoPi * next() - kPi;
                    re[i] = level * std::cos(angle);
                    im[i] = level * std::sin(angle);
                    // Works out to π/4 per bin, so from bin 8 on the expected advance is a full
                    // turn or more and the wrapping in the analysis is exercised.
                    expected[i] = static_cast<float>(i) * kTwoPi * 256.0F / 2048.0F;
                    prev_phase[i] = kTwoPi * next() - kPi;
                    prev_mag[i] = next();
                }
                if (bins > 5) re[5] = im[5] = 0.0F;  // a silent bin
                // analyze_frame overwrites its memory, so it and the reference each start from
                // their own copy of the same previous frame.
                std::vector<float> mem_phase = prev_phase, mem_mag = prev_mag;
                std::vector<float> mag(bins), ph(bins), adv(bins), flux(bins);
                const AnalysisMemory memory{mem_phase, expected, mem_mag};
                const float score = analyze_frame(re, im, k, memory, FrameAnalysis{mag, ph, adv, flux});

                std::vector<float> want_phase = prev_phase, want_mag = prev_mag;
                std::vector<float> wmag(bins), wph(bins), wadv(bins), wflux(bins);
                const float want_score = plain::analyze(re, im, k, want_phase, expected, want_mag, wmag, wph, wadv, wflux);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(score), std::bit_cast<std::uint32_t>(want_score)) << k;
                ASSERT_TRUE(same_bits(ph, wph)) << k;
                ASSERT_TRUE(same_bits(adv, wadv)) << k;
                ASSERT_TRUE(same_bits(mem_phase, want_phase)) << k;
                ASSERT_TRUE(same_bits(flux, wflux)) << k;

                std::vector<float> synth(bins);
                for (float& v : synth) v = kTwoPi * next() - kPi;
                std::vector<float> want_synth = synth;
                std::vector<std::size_t> peaks(bins);
                const float sharpness = 1.0F / (width * width);
                propagate_phases(k, FrameAnalysis{mag, ph, adv, flux}, synth, peaks, 1.25F, soft, sharpness);
                plain::lock(k, wmag, wph, wadv, want_synth, 1.25F, soft, sharpness);
                ASSERT_TRUE(same_bits(synth, want_synth)) << "k " << k << " soft " << soft << " width " << width;

                // The diffused rotation from the per-bin amounts phase_rotation
                // leaves in the diffuser, with the random value through double.
                const std::size_t count = propagate_phases(k, FrameAnalysis{mag, ph, adv, flux}, synth, peaks, 1.25F,
                                                           soft, sharpness);
                // Happens for k = 1, for example, where no bin has neighbours on both sides.
                if (count == 0) continue;
                PhaseDiffuser diffuser = new_phase_diffuser(k);
                diffuser.hop_counter = 0xFFFFFFF0U + static_cast<std::uint32_t>(k);  // wraps within the test
                for (const float amount : {1.0F, 0.4F}) {
                    // Read before the call, which advances the counter after seeding from it.
                    const std::uint32_t seed = diffuser.hop_counter;
                    std::vector<float> rc(bins), rs(bins);
                    phase_rotation(diffuser, k, mag, synth, ph, peaks, count, amount, rc, rs);
                    std::vector<float> want_c(bins), want_s(bins);
                    for (std::size_t i = 0; i <= k; ++i) {
                        std::uint32_t h = (seed * 0x9E3779B1U) ^ (static_cast<std::uint32_t>(i) * 0x85EBCA6BU);
                        h ^= h >> 16;
                        h *= 0x7FEB352DU;
                        h ^= h >> 15;
                        h *= 0x846CA68BU;
                        h ^= h >> 16;
                        // Maps h = 0 to −1 and 2^31 to 0. A double holds every 32-bit value
                        // exactly, so rounding happens once, in the cast to float.
                        const auto r = static_cast<float>(static_cast<double>(h) * 0x1p-31 - 1.0);
                        // Taken from the diffuser as the call left it, so this loop checks how the
                        // amounts are applied, not how they are derived.
                        const float a = diffuser.amount[i];
                        const float phi = synth[i] - ph[i] + a * kPi * r;
                        const float y = std::clamp(a, 0.0F, 1.0F) * 64.0F;
                        const auto at = static_cast<std::size_t>(y);
                        // Interpolates between table entries: an amount of 0.4 gives y = 25.6,
                        // which is entry 25 plus 0.6 of the step to 26. At an amount of 1 there is
                        // no entry 65 to read, hence the separate case.
                        const float g = at < 64 ? diffuser.gain_table[at] +
                                                      (diffuser.gain_table[at + 1] - diffuser.gain_table[at]) *
                                                          (y - static_cast<float>(at))
                                                : diffuser.gain_table[64];
                        const SinCos rot = fast_sin_cos(princarg(phi));
                        want_c[i] = g * rot.cos;
                        want_s[i] = g * rot.sin;
                    }
                    ASSERT_TRUE(same_bits(rc, want_c)) << "k " << k << " amount " << amount;
                    ASSERT_TRUE(same_bits(rs, want_s)) << "k " << k << " amount " << amount;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kv::stretch
