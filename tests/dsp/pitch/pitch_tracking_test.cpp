// The YIN tracker and the seed estimator on synthetic input of known pitch.
#include "dsp/pitch/pitch_tracking.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace kv::dsp {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Runs both trackers the way the bass effect pairs them.
struct Pair {
    // The two trackers keep separate state and are joined only by the hint and the onset flag that
    // push carries between them.
    DecimatedAnalyzer yin;
    SeedEstimator seed;
    float rate;
    std::uint8_t mode;
    // Holds the seed estimator's onset until the next sample, because the YIN tracker runs before
    // the estimator within a push.
    bool onset_pending = false;
    int onsets = 0;

    Pair(float r, std::uint8_t m) : yin(new_decimated_analyzer(r)), seed(new_seed_estimator(r)), rate(r), mode(m) {}

    // One sample through both trackers, in an order that matters. YIN runs first and takes the
    // onset raised on the previous sample as its reset request, so an onset at sample n restarts
    // its history at n + 1. The estimator then gets the fresh YIN median as its hint.
    void push(float x) {
        track_pitch_yin(yin, x, mode, rate, true, onset_pending);
        // A hint of 0 stands for no hint. The median outlives voicing, so without the voiced and
        // confidence checks an old pitch would keep steering the estimator through silence.
        const float hint = yin_voiced(yin) && yin_confidence(yin) >= 0.55F ? yin_median(yin) : 0.0F;
        seed_pitch_estimate(seed, x, mode, rate, hint);
        onset_pending = seed.onset != 0;
        if (seed.onset != 0) ++onsets;
    }
};

// Time starts at 0 on each call while the tracker state carries on, so a second call continues
// from the first one's history but restarts the phase of its signal. The sample count is
// truncated: 0.5 s at 48 kHz is 24000 pushes.
template <class F>
void run_tracker(Pair& p, double seconds, F&& signal) {
    const auto n = static_cast<std::size_t>(seconds * p.rate);
    for (std::size_t i = 0; i < n; ++i) p.push(signal(static_cast<double>(i) / p.rate));
}

// The factor is a whole number, so the decimated rate moves with the input rate: 44100 / 6 gives
// 7350 Hz in mode 0, where 48000 / 6 gives 8000 Hz.
TEST(YinTracker, DecimationFollowsRateAndMode) {
    struct Case {
        float rate;
        std::uint8_t mode;
        std::uint32_t decimation;
        float decimated_rate;
    };
    for (const Case c : {Case{48000.0F, 0, 6, 8000.0F}, Case{44100.0F, 0, 6, 7350.0F}, Case{48000.0F, 1, 4, 12000.0F},
                         Case{96000.0F, 0, 12, 8000.0F}, Case{44100.0F, 2, 4, 11025.0F}}) {
        DecimatedAnalyzer a = new_decimated_analyzer(c.rate);
        // The analyzer is built from the rate alone. The mode arrives with each sample, so a
        // single silent sample is enough to settle the decimation.
        track_pitch_yin(a, 0.0F, c.mode, c.rate, false, false);
        EXPECT_EQ(a.decimation, c.decimation) << c.rate << " mode " << int(c.mode);
        EXPECT_FLOAT_EQ(a.decimated_rate, c.decimated_rate);
        EXPECT_EQ(a.flags[kYinMode], c.mode);
    }
}

// Pure tones across each mode's range, including both ends of mode 0
// (tau_min 19 and L 286 at 8 kHz: 27.97..421 Hz).
TEST(YinTracker, FindsTheFrequencyOfATone) {
    struct Case {
        float rate;
        std::uint8_t mode;
        double freq;
    };
    // At 8 kHz the 400 Hz tone has a lag of 20, one above the shortest lag of 19, and 41.2 Hz has
    // a lag of about 194.
    for (const Case c : {Case{48000.0F, 0, 41.2}, Case{48000.0F, 0, 110.0}, Case{48000.0F, 0, 220.0},
                         Case{48000.0F, 0, 400.0}, Case{44100.0F, 0, 73.4}, Case{48000.0F, 1, 880.0},
                         Case{48000.0F, 2, 1200.0}, Case{48000.0F, 3, 261.6}}) {
        Pair p(c.rate, c.mode);
        run_tracker(p, 1.0, [&](double t) { return static_cast<float>(0.25 * std::sin(kTwoPi * c.freq * t)); });
        EXPECT_TRUE(yin_voiced(p.yin)) << c.freq;
        // Lags near 10 decimated samples leave the parabola a coarser fit.
        const double tolerance = c.freq > 1000.0 ? 0.006 : 0.003;
        EXPECT_NEAR(yin_median(p.yin), c.freq, c.freq * tolerance) << c.freq << " Hz, mode " << int(c.mode);
        EXPECT_GT(yin_confidence(p.yin), 0.9F);
        // The seed estimator gets a wider margin than YIN: at 110 Hz it may be 1.1 Hz off, the YIN
        // median only 0.33 Hz.
        EXPECT_NEAR(p.seed.pitch, c.freq, c.freq * 0.01) << "seed, " << c.freq << " Hz";
        EXPECT_TRUE(p.seed.voiced != 0);
    }
}

TEST(YinTracker, AboveTheModesHighestPitchIsNotReported) {
    // 600 Hz lies above mode 0's 420 Hz: the tracker must not claim it.
    Pair p(48000.0F, 0);
    run_tracker(p, 1.0, [](double t) { return static_cast<float>(0.25 * std::sin(kTwoPi * 600.0 * t)); });
    // 600 Hz is a lag of 13.3 at 8 kHz, under the shortest lag searched. Two periods do fit at
    // 26.7, so a voiced 300 Hz is allowed; only a voiced reading within 6 Hz of 600 fails.
    EXPECT_FALSE(std::fabs(yin_median(p.yin) - 600.0F) < 6.0F && yin_voiced(p.yin));
}

// A strong component an octave above a weaker fundamental: the shorter lag
// dips first, the octave check moves the period to the fundamental.
TEST(YinTracker, OctaveCheckPrefersTheFundamental) {
    // At 50 Hz the octave repeats after 80 decimated samples and the whole waveform only after
    // 160. The octave has over three times the amplitude, so the dip at 80 is already deep.
    for (const double f0 : {50.0, 65.0, 80.0}) {
        Pair p(48000.0F, 0);
        run_tracker(p, 1.0, [&](double t) {
            return static_cast<float>(0.4 * std::sin(kTwoPi * 2.0 * f0 * t) + 0.12 * std::sin(kTwoPi * f0 * t));
        });
        EXPECT_NEAR(yin_median(p.yin), f0, f0 * 0.005) << f0;
    }
}

TEST(YinTracker, SilenceUnvoicesAndKeepsTheMedian) {
    Pair p(48000.0F, 0);
    run_tracker(p, 0.5, [](double t) { return static_cast<float>(0.25 * std::sin(kTwoPi * 110.0 * t)); });
    ASSERT_NEAR(yin_median(p.yin), 110.0F, 0.5F);
    // Below -55 dB RMS counts as silence; once the window holds only the
    // quiet part nothing moves the median any more.
    const auto quiet = [](double t) { return static_cast<float>(0.001 * std::sin(kTwoPi * 110.0 * t)); };
    // An amplitude of 0.001 is about -63 dB RMS. These 0.2 s flush the loud tone out of the
    // window, which may shift the median slightly; only after that is the median required to stay
    // exactly equal.
    run_tracker(p, 0.2, quiet);
    const float median = yin_median(p.yin);
    EXPECT_NEAR(median, 110.0F, 1.0F);
    run_tracker(p, 0.5, quiet);
    EXPECT_FALSE(yin_voiced(p.yin));
    EXPECT_FALSE(yin_stable(p.yin));
    EXPECT_EQ(yin_confidence(p.yin), 0.0F);
    EXPECT_EQ(yin_median(p.yin), median);
}

TEST(YinTracker, FirstEstimateIsNeverStable) {
    DecimatedAnalyzer a = new_decimated_analyzer(48000.0F);
    int analyses = 0;
    bool stable_first = false;
    std::size_t prev_hop = 0;
    for (std::size_t i = 0; i < 48000 && analyses < 2; ++i) {
        track_pitch_yin(a, static_cast<float>(0.3 * std::sin(kTwoPi * 110.0 * i / 48000.0)), 0, 48000.0F, false,
                        false);
        // An analysis is recognised by the hop counter returning to 0 from another value, so the
        // samples on which it rests at 0 are not counted again. Analyses that have found no period
        // yet are left out as well.
        if (a.hop_counter == 0 && prev_hop != 0 && a.tracker_outputs[kYinPrevious] > 0.0F) {
            // The first estimate must be both unstable and marked as changed; either one failing
            // sets the flag.
            if (++analyses == 1) stable_first = yin_stable(a) || a.flags[kYinChanged] == 0;
        }
        prev_hop = a.hop_counter;
    }
    EXPECT_EQ(analyses, 2);
    EXPECT_FALSE(stable_first);
    EXPECT_TRUE(yin_stable(a));
}

TEST(YinTracker, ResetRestartsHistoryAndShortensTheWindow) {
    Pair p(48000.0F, 0);
    run_tracker(p, 0.5, [](double t) { return static_cast<float>(0.25 * std::sin(kTwoPi * 110.0 * t)); });
    const float median = yin_median(p.yin);
    // The last argument requests the reset. History, previous period and voicing go, while the
    // median stays bit for bit, so a reader of the pitch sees no jump at an onset.
    track_pitch_yin(p.yin, 0.0F, 0, 48000.0F, true, true);
    EXPECT_EQ(p.yin.fill, 0u);
    EXPECT_EQ(p.yin.spare_counter, 0u);
    EXPECT_EQ(p.yin.tracker_outputs[kYinPrevious], 0.0F);
    EXPECT_FALSE(yin_voiced(p.yin));
    EXPECT_EQ(yin_median(p.yin), median);
}

TEST(YinTracker, NoiseAndNonFiniteInputKeepOutputsFinite) {
    Pair p(48000.0F, 0);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0F, 1.0F);
    for (int i = 0; i < 96000; ++i) {
        float x = u(rng);
        // The bad samples fall at different places in the noise: NaN at 17, 5017 and so on,
        // infinity at 3, 7003 and so on. The pitch is checked after every push, since a brief
        // non-finite value could be gone by the end.
        if (i % 5000 == 17) x = std::numeric_limits<float>::quiet_NaN();
        if (i % 7000 == 3) x = std::numeric_limits<float>::infinity();
        p.push(x);
        ASSERT_TRUE(std::isfinite(p.seed.pitch)) << i;
    }
    for (const float v : p.yin.tracker_outputs) EXPECT_TRUE(std::isfinite(v));
    EXPECT_GE(yin_confidence(p.yin), 0.0F);
    EXPECT_LE(yin_confidence(p.yin), 1.0F);
    EXPECT_TRUE(std::isfinite(p.seed.confidence));
    EXPECT_TRUE(std::isfinite(p.seed.phase));
    EXPECT_TRUE(std::isfinite(p.seed.level));
    // A tone afterwards is still found: nothing was poisoned.
    run_tracker(p, 1.0, [](double t) { return static_cast<float>(0.3 * std::sin(kTwoPi * 98.0 * t)); });
    EXPECT_NEAR(yin_median(p.yin), 98.0F, 0.5F);
}

TEST(SeedEstimator, BuiltState) {
    for (const float rate : {44100.0F, 48000.0F, 96000.0F}) {
        const SeedEstimator s = new_seed_estimator(rate);
        EXPECT_EQ(s.pitch, 60.0F);
        EXPECT_EQ(s.output_pitch, 60.0F);
        EXPECT_EQ(s.confidence, 0.0F);
        EXPECT_EQ(s.voiced + s.seeded + s.onset + s.gliding + s.hint_seen, 0);
        EXPECT_EQ(s.tracking.freq, 100.0F);
        // The usual state-variable filter coefficient with g = tan(pi f / rate) and a damping of
        // 0.5, a Q of 2. For 100 Hz at 48 kHz, g is about 0.00655 and a1 about 0.9967.
        const float g = std::tan(3.1415927F * 100.0F / rate);
        EXPECT_FLOAT_EQ(s.tracking.a1, 1.0F / ((g + 0.5F) * g + 1.0F));
        EXPECT_EQ(s.bank.low, 28.0F);
        EXPECT_EQ(s.bank.high, 420.0F);
    }
}

TEST(SeedEstimator, HintJumpsOrGlides) {
    // Silence keeps the level weight at 0, so only the analysis step moves
    // the pitch.
    struct Case {
        float octaves;
        bool jump;
    };
    for (const Case c : {Case{0.4F, true}, Case{-0.4F, true}, Case{0.1F, false}, Case{-0.1F, false}}) {
        SeedEstimator s = new_seed_estimator(48000.0F);
        // 0.4 octaves up is 79.2 Hz and is taken over at once. 0.1 octaves up is 64.3 Hz, and one
        // analysis step covers a quarter of the distance, giving 61.08 Hz.
        const float hint = 60.0F * std::exp2(c.octaves);
        seed_pitch_estimate(s, 0.0F, 0, 48000.0F, hint);
        if (c.jump) {
            EXPECT_EQ(s.pitch, hint);
            EXPECT_EQ(s.output_pitch, hint);
        } else {
            EXPECT_FLOAT_EQ(s.pitch, 60.0F + 0.25F * (hint - 60.0F));
            // The first call was an analysis step. The next 63 samples repeat the same hint and
            // must not move the pitch again.
            for (int i = 1; i < 64; ++i) seed_pitch_estimate(s, 0.0F, 0, 48000.0F, hint);
            EXPECT_FLOAT_EQ(s.pitch, 60.0F + 0.25F * (hint - 60.0F)) << "holds between analysis steps";
        }
    }
}

TEST(SeedEstimator, SilenceHoldsThePitch) {
    Pair p(48000.0F, 0);
    run_tracker(p, 0.5, [](double t) { return static_cast<float>(0.25 * std::sin(kTwoPi * 82.4 * t)); });
    // The first stretch of silence lets the filters and the level die away; from there the pitch
    // must hold exactly.
    run_tracker(p, 0.3, [](double) { return 0.0F; });
    const float held = p.seed.pitch;
    run_tracker(p, 0.5, [](double) { return 0.0F; });
    EXPECT_EQ(p.seed.pitch, held);
}

TEST(SeedEstimator, OnsetOncePerRefractoryTime) {
    Pair p(48000.0F, 0);
    run_tracker(p, 0.3, [](double t) { return static_cast<float>(0.01 * std::sin(kTwoPi * 110.0 * t)); });
    // A 30 dB step: one onset, none again for 0.04 s.
    const auto refractory = static_cast<std::size_t>(0.04 * 48000.0);
    int in_window = 0;
    for (std::size_t i = 0; i < refractory; ++i) {
        // The offset of 0.3 s continues the quiet tone's phase, 33 whole cycles in, so the level
        // is the only thing that jumps.
        p.push(static_cast<float>(0.3 * std::sin(kTwoPi * 110.0 * (0.3 + i / 48000.0))));
        if (p.seed.onset != 0) {
            ++in_window;
            // The onset restarts seeding and the deviation measure.
            EXPECT_EQ(p.seed.seeded, 0);
            EXPECT_EQ(p.seed.deviation, 0.5F);
            EXPECT_EQ(p.seed.hold, static_cast<std::int32_t>(0.007F * 48000.0F));
        }
    }
    EXPECT_EQ(in_window, 1);
    // A later step after the refractory time is an onset again.
    run_tracker(p, 0.3, [](double) { return 0.0F; });
    // Counted after the silence, so that earlier onsets do not matter. The 0.02 s that follow are
    // shorter than the refractory time and have room for one onset only.
    const int before = p.onsets;
    run_tracker(p, 0.02, [](double t) { return static_cast<float>(0.3 * std::sin(kTwoPi * 110.0 * t)); });
    EXPECT_EQ(p.onsets, before + 1);
}

}  // namespace
}  // namespace kv::dsp
