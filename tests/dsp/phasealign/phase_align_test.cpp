/*
 * Drives the phase-align stage sample by sample and checks its outputs and its public state.
 * Typically a test builds a stage, installs a correction with install_phase_correction, then feeds
 * process_phase_align long enough for the gliding depth to settle before it measures. The stage
 * carries filter, follower and depth state from call to call, so the order and number of calls
 * matter. Targets 1 and 2 select the left and right channel, and 0 selects neither.
 */
#include "dsp/phasealign/phase_align.hpp"

#include "core/channel/alloc_probe.hpp"
#include "dsp/analysis/filter_banks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::dsp {
namespace {

constexpr float kAlignRate = 48000.0F;

// One fitted-style all-pass section around 1 kHz.
PhaseCorrection one_section(std::uint32_t generation, std::uint8_t target) {
    // With alpha = sin(w) / 1.4 the section has a Q of 0.7. At 48 kHz w is about 0.131, which
    // gives a1 near -1.814 and a2 near 0.830.
    const float w = 6.2831855F * 1000.0F / kAlignRate;
    const float alpha = std::sin(w) / 1.4F;
    const float a1 = -2.0F * std::cos(w) / (1.0F + alpha);
    const float a2 = (1.0F - alpha) / (1.0F + alpha);
    PhaseCorrection c;
    // The numerator is the denominator reversed (a2, a1, 1 against 1, a1, a2). That symmetry keeps
    // the gain at 1 for every frequency, so only the phase moves.
    c.sections[0] = AllpassSection{a2, a1, 1.0F, a1, a2};
    c.count = 1;
    c.target = target;
    c.generation = generation;
    return c;
}

float align_sine(std::size_t i, float hz, float amp = 0.5F) {
    // The phase is computed in double, so a large i does not add rounding noise to the sine.
    return amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kAlignRate));
}

TEST(PhaseAlign, ASteadySineGetsTheFullAllPass) {
    PhaseAlignStage s;
    install_phase_correction(s, one_section(1, 1));
    BiquadState ref_state{};
    const PhaseCorrection c = one_section(1, 1);
    // The reference filter runs the same coefficients with its own state from the first sample, so
    // it stays in step with the stage.
    const BiquadCoeffs ref{c.sections[0].b0, c.sections[0].b1, c.sections[0].b2, c.sections[0].a1, c.sections[0].a2};
    const PhaseAlignParams p{1.0F, 0.0F, 1};
    float worst = 0.0F;       // distance from the all-pass output
    float correction = 0.0F;  // how far the all-pass moves the signal
    for (std::size_t i = 0; i < 48000; ++i) {
        const float x = align_sine(i, 440.0F);
        const auto [l, r] = process_phase_align(s, x, x, p, kAlignRate);
        const float y = process_biquad(ref, ref_state, x);
        EXPECT_EQ(r, x);  // the other channel passes unchanged
        // The first half second is skipped: it is 25 time constants of the 20 ms depth glide.
        if (i >= 24000) {
            worst = std::max(worst, std::fabs(l - y));
            correction = std::max(correction, std::fabs(y - x));
        }
    }
    // Only the ripple of the squared sine moves the fast follower.
    for (float m : s.transient) EXPECT_LT(m, 0.05F);
    EXPECT_NEAR(s.depth, 1.0F, 1e-4F);
    // Guards the next check against passing on a filter that does nothing. At 440 Hz the section
    // turns the phase by about 76 degrees, so the difference peaks near 0.61 and the allowed error
    // is about 0.03.
    EXPECT_GT(correction, 0.1F);
    EXPECT_LT(worst, 0.05F * correction);
}

TEST(PhaseAlign, ADrumHitAfterSilencePullsTheAllPassBack) {
    PhaseAlignStage s;
    install_phase_correction(s, one_section(1, 2));
    const PhaseAlignParams p{1.0F, 1.0F, 1};
    // Half a second of silence lets the depth rise fully first. Otherwise a small change during
    // the hit could just mean that the correction had not faded in yet.
    for (std::size_t i = 0; i < 24000; ++i) (void)process_phase_align(s, 0.0F, 0.0F, p, kAlignRate);
    float peak_measure = 0.0F;
    float worst_change = 0.0F;
    for (std::size_t i = 0; i < 480; ++i) {  // a decaying 100 Hz hit, 10 ms
        const float env = std::exp(-static_cast<float>(i) / 2000.0F);
        const float x = align_sine(i, 100.0F, 0.9F) * env;
        const auto [l, r] = process_phase_align(s, x, x, p, kAlignRate);
        EXPECT_EQ(l, x);
        peak_measure = std::max(peak_measure, s.transient[0]);
        // The first millisecond is left out, giving the transient measure time to rise.
        if (i > 48) worst_change = std::max(worst_change, std::fabs(r - x));
    }
    EXPECT_GT(peak_measure, 0.95F);
    EXPECT_LT(worst_change, 0.05F);
}

TEST(PhaseAlign, QuietMaterialIsNeverTransient) {
    PhaseAlignStage s;
    const PhaseAlignParams p{1.0F, 1.0F, 1};
    for (std::size_t i = 0; i < 48000; ++i) {
        // Each burst starts and ends on a whole cycle (300 Hz makes 30 cycles in 4800 samples), so
        // no click is added at the edges.
        const float x = (i / 4800) % 2 == 0 ? 0.0F : align_sine(i, 300.0F, 1e-4F);  // bursts at -83 dB
        (void)process_phase_align(s, x, x, p, kAlignRate);
        for (float m : s.transient) ASSERT_EQ(m, 0.0F) << i;
    }
}

TEST(PhaseAlign, NoSectionsOrNoTargetLeaveBothChannelsAlone) {
    for (const PhaseCorrection& c : {one_section(1, 0), [] {
             PhaseCorrection none = one_section(1, 1);
             none.count = 0;
             return none;
         }()}) {
        PhaseAlignStage s;
        install_phase_correction(s, c);
        for (std::size_t i = 0; i < 4800; ++i) {
            const float x = align_sine(i, 440.0F);
            // Opposite signs make swapped or mixed channels show up.
            const auto [l, r] = process_phase_align(s, x, -x, PhaseAlignParams{1.0F, 0.5F, 1}, kAlignRate);
            ASSERT_EQ(l, x);
            ASSERT_EQ(r, -x);
        }
    }
}

TEST(PhaseAlign, OlderCorrectionsAreIgnoredAndEqualOnesInstalledAgain) {
    PhaseAlignStage s;
    install_phase_correction(s, one_section(5, 1));
    install_phase_correction(s, one_section(4, 2));
    EXPECT_EQ(s.generation, 5U);
    EXPECT_EQ(s.target, 1);
    install_phase_correction(s, one_section(5, 2));
    EXPECT_EQ(s.target, 2);
}

TEST(PhaseAlign, ARateChangeResetsTheMeasurementButKeepsTheCorrection) {
    PhaseAlignStage s;
    install_phase_correction(s, one_section(1, 1));
    const PhaseAlignParams p{1.0F, 0.5F, 1};
    for (std::size_t i = 0; i < 4800; ++i) (void)process_phase_align(s, align_sine(i, 440.0F), 0.0F, p, kAlignRate);
    // Copied before the rate change to prove that the filter holds energy; without that, the later
    // non-zero check would say nothing.
    const BiquadState ap = s.allpass_states[0];
    ASSERT_NE(ap.s1, 0.0F);
    (void)process_phase_align(s, 0.0F, 0.0F, p, 44100.0F);
    EXPECT_EQ(s.setup_rate, 44100.0F);
    EXPECT_EQ(s.rate, 44100.0F);
    EXPECT_NEAR(s.left[0].freq, 200.0F, 1e-3F);
    EXPECT_EQ(s.left[1].rate, 44100.0F);
    EXPECT_EQ(s.count, 1U);
    EXPECT_EQ(s.generation, 1U);
    EXPECT_NE(s.allpass_states[0].s1, 0.0F);  // carried on, not reset
    // The followers restarted: the first sample initialised them anew.
    EXPECT_EQ(s.followers[0].fast, s.followers[0].slow);
}

TEST(PhaseAlign, TurningOffGlidesTheDepthAwayInAbout20ms) {
    PhaseAlignStage s;
    install_phase_correction(s, one_section(1, 1));
    for (std::size_t i = 0; i < 9600; ++i) (void)process_phase_align(s, 0.1F, 0.1F, {1.0F, 0.5F, 1}, kAlignRate);
    for (std::size_t i = 0; i < 960; ++i) (void)process_phase_align(s, 0.1F, 0.1F, {1.0F, 0.5F, 0}, kAlignRate);
    // 960 samples are 20 ms at 48 kHz, so a depth of 1 should have fallen to about 0.368.
    EXPECT_NEAR(s.depth, std::exp(-1.0F), 0.01F);  // one time constant
    for (std::size_t i = 0; i < 9600; ++i) (void)process_phase_align(s, 0.1F, 0.1F, {1.0F, 0.5F, 0}, kAlignRate);
    // The input jumps because the all-pass passes a steady 0.1 unchanged, which would hide a
    // leftover depth. After 220 ms a plain exponential would still be near 1.7e-5, yet the output
    // must match exactly.
    const auto [l, r] = process_phase_align(s, 0.3F, 0.2F, {1.0F, 0.5F, 0}, kAlignRate);
    EXPECT_EQ(l, 0.3F);
    EXPECT_EQ(r, 0.2F);
}

TEST(PhaseAlign, PerSampleKernelsNeverAllocate) {
    PhaseAlignStage s;
    install_phase_correction(s, one_section(1, 1));
    DecimatedAnalyzer d = new_decimated_analyzer(kAlignRate);
    SvfBandBank bank;
    // Created after the stage, analyzer and bank, so their set-up stays outside the measured span.
    kv::test::AllocProbe probe;
    float sink = 0.0F;
    for (std::size_t i = 0; i < 4800; ++i) {
        const float x = align_sine(i, 440.0F);
        // The rate and the bank range both switch at sample 2400, so reconfiguring is measured as
        // well as steady running.
        const auto [l, r] = process_phase_align(s, x, x, PhaseAlignParams{1.0F, 0.5F, 1}, i < 2400 ? kAlignRate : 44100.0F);
        sink += l + r;
        (void)push_decimated_sample(d, x);
        set_svf_bank_range(bank, kAlignRate, 28.0F, i < 2400 ? 420.0F : 500.0F);
        (void)push_svf_bank_sample(bank, x);
    }
    // Installing a correction must not allocate either, so it comes before the count is read.
    install_phase_correction(s, one_section(2, 2));
    EXPECT_EQ(probe.allocations(), 0U);
    EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace kv::dsp
