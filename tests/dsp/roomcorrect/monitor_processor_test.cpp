/*
 * Feeds samples one at a time through the monitor stage, which blends towards mono, applies
 * crossfeed and then corrects each side. Simple settings are checked against hand-worked gains and
 * the crossfeed against measured tone levels. The other tests concern memory: bad coefficients or
 * input must not spoil it, and a processor may skip silence only after it has come to rest. The
 * excursion model is called separately and keeps its own filter state beside the main path.
 */
#include "dsp/roomcorrect/monitor_processor.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "../support/convolution_reference.hpp"

namespace kv::dsp {
namespace {

using test::random_signal;

constexpr float kMonitorNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kMonitorInf = std::numeric_limits<float>::infinity();

// The headphone translation target's crossfeed at full amount: -4 dB of
// the other side through a first-order low-pass of 270 us, the direct side
// shelved down by the same amount below the corner.
CrossfeedFilter headphone_crossfeed(double fs) {
    // The far side's gain is 10^(-0.2), about 0.631, and the 270 us time constant puts the corner
    // near 589 Hz.
    const double o = std::pow(10.0, -4.0 / 20.0);
    const double fc = 1.0 / (2.0 * std::numbers::pi * 0.00027);
    // The tangent is the bilinear transform's frequency warping, which keeps the corner at fc in
    // the digital filter.
    const double k = std::tan(std::numbers::pi * fc / fs);
    const double a = (1.0 - o) * k;
    CrossfeedFilter x;
    x.enabled = 1;
    // The shelf's gain is 1 - o, about 0.369, at 0 Hz and rises to 1 at half the sample rate.
    // Added to the cross path times o it comes to 1 at every frequency, so a signal equal on both
    // sides passes unchanged; altering one path without the other breaks that.
    x.direct = {static_cast<float>((a + 1.0) / (1.0 + k)), static_cast<float>((a - 1.0) / (1.0 + k)), 0.0f,
                static_cast<float>((k - 1.0) / (1.0 + k)), 0.0f};
    x.cross = {static_cast<float>(k / (1.0 + k)), static_cast<float>(k / (1.0 + k)), 0.0f,
               static_cast<float>((k - 1.0) / (1.0 + k)), 0.0f};
    x.cross_gain = static_cast<float>(o);
    return x;
}

// Amplitude of the `hz` component of y over whole periods.
double amplitude_at(const std::vector<float>& y, double hz, double fs) {
    double s = 0.0;
    double c = 0.0;
    for (std::size_t n = 0; n < y.size(); ++n) {
        const double w = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / fs;
        s += y[n] * std::sin(w);
        c += y[n] * std::cos(w);
    }
    return 2.0 * std::hypot(s, c) / static_cast<double>(y.size());
}

TEST(MonitorStage, MonoBlendMovesEachSideTowardsTheMiddle) {
    const struct {
        float amount;
        float l, r;
    } cases[] = {{0.0f, 1.0f, 0.0f}, {0.5f, 0.75f, 0.25f}, {1.0f, 0.5f, 0.5f}};
    // Half the amount goes to the other side: at 0.5 the left keeps 0.75 of its signal and the
    // right receives 0.25.
    for (const auto& c : cases) {
        MonitorProcessor p;
        p.mono_amount = c.amount;
        const StereoSample y = process_monitor_stage(p, 1.0f, 0.0f);
        EXPECT_FLOAT_EQ(y.left, c.l) << c.amount;
        EXPECT_FLOAT_EQ(y.right, c.r) << c.amount;
    }
    // The "tv" target at amount 0.5 (mono 1 x 0.5): R/L of a left-only tone.
    MonitorProcessor tv;
    tv.mono_amount = 0.5f;
    const StereoSample y = process_monitor_stage(tv, 0.3f, 0.0f);
    // The right carries 0.25 and the left 0.75 of the input, and a ratio of 1/3 is -9.54 dB.
    EXPECT_NEAR(20.0 * std::log10(y.right / y.left), -9.54, 0.01);
}

TEST(MonitorStage, HeadphoneCrossfeedRatiosOfALeftOnlyTone) {
    constexpr double fs = 48000.0;
    const struct {
        double hz;
        double r_over_l_db;
    } cases[] = {{100.0, 3.827}, {200.0, 2.000}, {1000.0, -8.799}, {5000.0, -22.892}};
    for (const auto& c : cases) {
        MonitorProcessor p;
        p.crossfeed = headphone_crossfeed(fs);
        std::vector<float> l;
        std::vector<float> r;
        for (int n = 0; n < 96000; ++n) {
            const float x = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * c.hz * n / fs));
            const StereoSample y = process_monitor_stage(p, x, 0.0f);
            // The first second lets the filters settle. The second kept after it is 48000 samples,
            // which holds whole periods of each of these frequencies, as amplitude_at needs.
            if (n >= 48000) {
                l.push_back(y.left);
                r.push_back(y.right);
            }
        }
        const double db = 20.0 * std::log10(amplitude_at(r, c.hz, fs) / amplitude_at(l, c.hz, fs));
        EXPECT_NEAR(db, c.r_over_l_db, 0.02) << c.hz << " Hz";
    }
}

TEST(MonitorStage, MonoThenCrossfeedThenEachSidesCorrection) {
    MonitorProcessor p;
    p.mono_amount = 0.5f;
    p.crossfeed.enabled = 1;
    // The crossfeed's sections stay at their defaults, which pass the signal through, so only this
    // gain acts: 0.75 + 0.5 x 0.25 = 0.875 on the left and 0.25 + 0.5 x 0.75 = 0.625 on the right.
    p.crossfeed.cross_gain = 0.5f;
    p.left.gain = 2.0f;
    p.right.gain = 0.5f;
    // (1, 0) -> mono (0.75, 0.25) -> crossfeed (0.875, 0.625) -> gains.
    const StereoSample y = process_monitor_stage(p, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(y.left, 1.75f);
    EXPECT_FLOAT_EQ(y.right, 0.3125f);
}

TEST(MonitorStage, SectionWithANonFiniteCoefficientActsAsIdentity) {
    // The bad value sits in a different coefficient each time, on the feedforward and on the
    // feedback side, so checking only the first one would not do.
    const BiquadCoeffs bad[] = {{kMonitorNan, 0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, kMonitorInf, 0.0f, 0.0f, 0.0f},
                                {1.0f, 0.0f, 0.0f, 0.0f, -kMonitorInf}};
    const auto x = random_signal(256, 7, 0.5f);
    for (const BiquadCoeffs& c : bad) {
        MonitorProcessor crossfed;
        crossfed.crossfeed.enabled = 1;
        crossfed.crossfeed.direct = c;  // the direct path passes through
        crossfed.crossfeed.cross = c;
        // The cross section passes its input through as well, so its gain has to be 0 for the
        // output to equal the input exactly.
        crossfed.crossfeed.cross_gain = 0.0f;
        MonitorProcessor corrected;
        corrected.left.sections = {c};
        // A processor put together by hand needs one state for each section.
        corrected.left.section_states = {BiquadState{}};
        for (float s : x) {
            const StereoSample a = process_monitor_stage(crossfed, s, -s);
            ASSERT_EQ(a.left, s);
            ASSERT_EQ(a.right, -s);
            const StereoSample b = process_monitor_stage(corrected, s, -s);
            ASSERT_EQ(b.left, s);
            ASSERT_EQ(b.right, -s);
        }
    }
}

TEST(MonitorStage, NonFiniteInputEntersAsZero) {
    MonitorProcessor p;
    p.crossfeed = headphone_crossfeed(48000.0);
    p.mono_amount = 0.3f;
    for (float bad : {kMonitorNan, kMonitorInf, -kMonitorInf}) {
        const StereoSample y = process_monitor_stage(p, bad, 0.25f);
        EXPECT_TRUE(std::isfinite(y.left) && std::isfinite(y.right));
    }
    // Ordinary samples follow because a NaN that reached the crossfeed's recursive state would
    // keep coming back in later outputs.
    for (int n = 0; n < 64; ++n) {
        const StereoSample y = process_monitor_stage(p, 0.1f, 0.1f);
        ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right));
    }
}

// A processor with every kind of memory: crossfeed, sections, a delay and
// a FIR with a tail.
MonitorProcessor full_processor() {
    ChannelCorrectionDesign d;
    d.sections = {{0.9f, -1.6f, 0.75f, -1.7f, 0.76f}, {1.1f, -0.3f, 0.1f, -0.2f, 0.05f}};
    d.fir_taps = random_signal(700, 11, 0.05f);
    d.fir_taps[0] = 1.0f;
    // Only the left side is delayed, so the two sides hold different amounts of past input.
    d.delay = 37;
    d.second_sections = {{0.2f, 0.4f, 0.2f, -0.6f, 0.3f}};
    MonitorProcessor p;
    p.left = design_correction_kernel(d);
    d.delay = 0;
    p.right = design_correction_kernel(d);
    p.crossfeed = headphone_crossfeed(48000.0);
    p.mono_amount = 0.2f;
    return p;
}

TEST(MonitorStage, RestsOnlyOnceEveryMemoryHeardSilence) {
    MonitorProcessor p = full_processor();
    EXPECT_TRUE(monitor_processor_at_rest(p));
    for (float s : random_signal(500, 3, 0.5f)) (void)process_monitor_stage(p, s, s);
    EXPECT_FALSE(monitor_processor_at_rest(p));
    int silent = 0;
    // The cap of one second ends the loop if rest is never reached, and the upper bound below then
    // fails.
    while (!monitor_processor_at_rest(p) && silent < 48000) {
        const StereoSample y = process_monitor_stage(p, 0.0f, 0.0f);
        ++silent;
        (void)y;
    }
    // The FIR alone remembers 700 taps of input.
    EXPECT_GT(silent, 700);
    EXPECT_LT(silent, 48000);
    // At rest, silence comes out as +0.
    for (int n = 0; n < 300; ++n) {
        const StereoSample y = process_monitor_stage(p, 0.0f, 0.0f);
        // Comparing bits tells +0 from -0, which an ordinary comparison would accept.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(y.left), 0u);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(y.right), 0u);
    }
}

TEST(MonitorStage, SkippedSilenceMatchesComputedSilence) {
    // The gaps fall just below, on and just above 64, and go past 4096, so a skip that keeps its
    // positions in step only for round lengths would show up.
    for (std::uint64_t gap : {1u, 63u, 64u, 65u, 1000u, 4097u}) {
        MonitorProcessor computed = full_processor();
        MonitorProcessor skipped = full_processor();
        // Bring both to rest at the same positions.
        for (float s : random_signal(333, 5, 0.5f)) {
            (void)process_monitor_stage(computed, s, -s);
            (void)process_monitor_stage(skipped, s, -s);
        }
        // Testing one processor is enough, since both have had the same samples and so reach rest
        // together.
        while (!monitor_processor_at_rest(computed)) {
            (void)process_monitor_stage(computed, 0.0f, 0.0f);
            (void)process_monitor_stage(skipped, 0.0f, 0.0f);
        }
        for (std::uint64_t n = 0; n < gap; ++n) (void)process_monitor_stage(computed, 0.0f, 0.0f);
        // Must leave the delay and FIR positions where computing the gap would have left them;
        // otherwise the noise that follows comes out different.
        skip_quiet_monitor_samples(skipped, gap);
        for (float s : random_signal(2000, 9, 0.5f)) {
            const StereoSample a = process_monitor_stage(computed, s, 0.5f * s);
            const StereoSample b = process_monitor_stage(skipped, s, 0.5f * s);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a.left), std::bit_cast<std::uint32_t>(b.left)) << gap;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a.right), std::bit_cast<std::uint32_t>(b.right)) << gap;
        }
    }
}

TEST(MonitorStage, ExcursionModelRunsTheSecondSections) {
    MonitorProcessor p = full_processor();
    EXPECT_TRUE(has_excursion_model(p));
    EXPECT_FALSE(has_excursion_model(MonitorProcessor{}));
    // The model has a single second section here, so one biquad with its own zeroed state must
    // match it exactly.
    BiquadState reference{};
    for (float s : random_signal(100, 4, 0.5f)) {
        ASSERT_EQ(run_excursion_model(p.left, s), process_biquad(p.left.second_sections[0], reference, s));
    }
    // A runaway result clears the model's memory.
    p.left.second_sections[0] = {1.0f, 0.0f, 0.0f, kMonitorNan, 0.0f};
    (void)run_excursion_model(p.left, 0.5f);  // the memory goes bad here
    // The call that finds the bad memory still returns the non-finite result and clears the state
    // for the next one, so a caller can see one such value.
    EXPECT_FALSE(std::isfinite(run_excursion_model(p.left, 0.5f)));
    EXPECT_EQ(p.left.second_section_states[0].s1, 0.0f);
    EXPECT_EQ(p.left.second_section_states[0].s2, 0.0f);
    // With the NaN coefficient replaced, 0.5 x 0.5 gives exactly 0.25 only if nothing was left in
    // the state.
    p.left.second_sections[0] = {0.5f, 0.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(run_excursion_model(p.left, 0.5f), 0.25f) << "the model works again";
}

}  // namespace
}  // namespace kv::dsp
