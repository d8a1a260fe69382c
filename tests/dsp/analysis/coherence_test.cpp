/*
 * Tests the two-channel coherence analyser by pushing synthetic frames through it and then reading
 * its public fields and the phase correction fitted from them. Noise goes in as pairs of samples,
 * with one channel delayed or independent, so the right correction is known beforehand. Analyses
 * come out only at certain frame counts, so several tests depend on exactly how many frames they
 * push. The later tests cover how often a fit is granted and what a rate change clears.
 */
#include "dsp/analysis/coherence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

namespace kv::dsp {
namespace {

// Seeded white noise in -0.5..0.5.
struct Noise {
    std::mt19937 rng;
    std::uniform_real_distribution<float> dist{-0.5F, 0.5F};
    explicit Noise(unsigned seed) : rng(seed) {}
    float operator()() { return dist(rng); }
};

// Feeds `frames` frames whose second channel is the first delayed by
// `delay` samples (or independent noise when `delay` is negative).
void feed(CoherenceAnalyzer& a, std::size_t frames, int delay, unsigned seed = 7) {
    Noise n1(seed);
    Noise n2(seed + 1);
    // The clamp matters for negative delays: cast straight to size_t, -1 would ask for an enormous
    // queue.
    std::deque<float> line(static_cast<std::size_t>(std::max(delay, 0)), 0.0F);
    for (std::size_t i = 0; i < frames; ++i) {
        const float x = n1();
        float y = 0.0F;
        if (delay < 0) {
            y = n2();
        } else {
            // Pushing before reading makes the delay exact: with 0 the queue holds only x, so y
            // equals x; with 3 the first three y values are the initial zeros.
            line.push_back(x);
            y = line.front();
            line.pop_front();
        }
        push_coherence_frame(a, x, y);
    }
}

TEST(CoherenceAnalyzer, ConstructionFor48kHz) {
    const CoherenceAnalyzer a = new_coherence_analyzer(48000.0F);
    EXPECT_EQ(a.frames_needed, 71U);  // ceil(0.75 * 48000 / 512)
    // One 512-sample hop against 12000 samples, a quarter second at 48 kHz, gives a factor of
    // about 0.958.
    EXPECT_NEAR(a.smoothing, std::exp(-512.0 / 12000.0), 1e-6);
    EXPECT_FLOAT_EQ(a.bands.v[0], 40.0F);
    EXPECT_NEAR(a.bands.v[39], 16000.0F, 0.5F);
    // The table holds a second run over the same 40 to 16000 span, twenty entries at 320 to 339
    // beside the forty at 0 to 39.
    EXPECT_FLOAT_EQ(a.bands.v[320], 40.0F);
    EXPECT_NEAR(a.bands.v[339], 16000.0F, 0.5F);
    EXPECT_EQ(a.bands.rate(), 48000.0F);
    EXPECT_EQ(a.last_correction.count, 0U);
    EXPECT_EQ(a.last_correction.sections[7], AllpassSection{});
}

TEST(CoherenceAnalyzer, FirstAnalysisAfter2048FramesThenEvery512) {
    CoherenceAnalyzer a = new_coherence_analyzer(48000.0F);
    std::vector<std::size_t> at;
    // Counting from 1 makes each recorded value the number of frames pushed so far; a fourth
    // analysis would need 3584.
    for (std::size_t i = 1; i <= 3100; ++i) {
        if (push_coherence_frame(a, 0.1F, 0.1F)) at.push_back(i);
    }
    EXPECT_EQ(at, (std::vector<std::size_t>{2048, 2560, 3072}));
    EXPECT_EQ(a.frames_analysed, 3U);
}

TEST(CoherenceAnalyzer, IdenticalChannelsNeedNoCorrection) {
    CoherenceAnalyzer a = new_coherence_analyzer(48000.0F);
    // 48000 frames give 1 + floor((48000 - 2048) / 512) = 90 analyses, more than the 71 in
    // frames_needed.
    feed(a, 48000, 0);
    const PhaseCorrection c = fit_phase_correction(a, 0.5F, -80.0F);
    EXPECT_EQ(c.count, 0U);
    EXPECT_EQ(c.target, 0U);
    CoherenceFrame frame;
    fill_coherence_frame(a, frame);
    EXPECT_NEAR(frame.coherence[100], 1.0F, 1e-3F);
    EXPECT_NEAR(frame.phase[100], 0.0F, 1e-3F);
    EXPECT_EQ(frame.generation, a.frames_analysed);
}

TEST(CoherenceAnalyzer, ADelayedSecondChannelIsCorrectedOnTheFirst) {
    CoherenceAnalyzer a = new_coherence_analyzer(48000.0F);
    feed(a, 48000, 3);
    const PhaseCorrection c = fit_phase_correction(a, 0.5F, -80.0F);
    EXPECT_EQ(c.target, 1);
    ASSERT_GE(c.count, 1U);
    ASSERT_LE(c.count, kMaxAllpassSections);
    // Walks the unused slots too, which must stay default. In used ones the numerator is the
    // denominator reversed, which keeps the gain at one and changes only phase.
    for (std::size_t s = 0; s < kMaxAllpassSections; ++s) {
        const AllpassSection& sec = c.sections[s];
        if (s < c.count) {
            EXPECT_EQ(sec.b0, sec.a2);
            EXPECT_EQ(sec.b1, sec.a1);
            EXPECT_EQ(sec.b2, 1.0F);
        } else {
            EXPECT_EQ(sec, AllpassSection{});
        }
    }
    // Delaying the first channel instead turns the target round.
    CoherenceAnalyzer b = new_coherence_analyzer(48000.0F);
    // Built by hand because feed can only delay the second channel.
    Noise n(3);
    std::deque<float> line(3, 0.0F);
    for (int i = 0; i < 48000; ++i) {
        const float x = n();
        line.push_back(x);
        push_coherence_frame(b, line.front(), x);
        line.pop_front();
    }
    EXPECT_EQ(fit_phase_correction(b, 0.5F, -80.0F).target, 2);
}

TEST(CoherenceAnalyzer, UncorrelatedNoiseAndSilenceCarryNoWeight) {
    CoherenceAnalyzer a = new_coherence_analyzer(48000.0F);
    feed(a, 96000, -1);
    EXPECT_EQ(fit_phase_correction(a, 0.5F, -80.0F).count, 0U);
    CoherenceAnalyzer quiet = new_coherence_analyzer(48000.0F);
    feed(quiet, 48000, 0);
    // Every band above the floor weighs nothing when the floor is above the material.
    EXPECT_EQ(fit_phase_correction(quiet, 0.5F, 20.0F).count, 0U);
    CoherenceAnalyzer zero_rate = new_coherence_analyzer(0.0F);
    feed(zero_rate, 8192, 3);
    EXPECT_EQ(fit_phase_correction(zero_rate, 0.5F, -80.0F).count, 0U);
}

TEST(CoherenceAnalyzer, FitsRunOnEveryEighthBatchAfterThreeQuartersOfASecond) {
    CoherenceAnalyzer a = new_coherence_analyzer(48000.0F);
    Noise n(11);
    std::deque<float> line(3, 0.0F);
    int qualifying = 0;             // batches with an analysis frame after the 0.75 s fill
    std::vector<int> fit_on;        // the qualifying batch numbers that ran a fit
    for (int batch = 0; batch < 200; ++batch) {
        bool produced = false;
        for (int i = 0; i < 480; ++i) {  // 10 ms at 48 kHz
            const float x = n();
            line.push_back(x);
            // The non-short-circuit |= keeps every frame going in; a || with produced on the left
            // would stop pushing after the first hit.
            produced |= push_coherence_frame(a, x, line.front());
            line.pop_front();
        }
        // A batch of 480 is shorter than the 512 hop, so it holds at most one analysis and some
        // batches hold none.
        if (!produced) continue;
        const bool ready = a.frames_since_reset >= a.frames_needed;
        if (ready) ++qualifying;
        // Also called before the fill is complete, when it must return nothing. The 71st analysis
        // falls at 2048 + 70 * 512 = 37888 frames, in the 79th batch.
        if (auto fit = request_phase_fit(a, 0.5F, -80.0F)) {
            ASSERT_TRUE(ready);
            fit_on.push_back(qualifying);
            EXPECT_EQ(fit->target, 1);
        }
    }
    ASSERT_GE(fit_on.size(), 2U);
    // Expects 8, 16, 24 and so on. Had the 70 earlier analysing batches counted towards the eight,
    // the first fit would land on qualifying batch 2.
    for (std::size_t i = 0; i < fit_on.size(); ++i) EXPECT_EQ(fit_on[i], static_cast<int>(8 * (i + 1)));
}

TEST(CoherenceAnalyzer, ARateChangeRestartsTheAnalysis) {
    CoherenceAnalyzer a = new_coherence_analyzer(48000.0F);
    feed(a, 8192, 0);
    // Saved before the change because this total must survive it, while the averages and fill
    // counters go back to zero.
    const std::uint32_t analysed = a.frames_analysed;
    change_coherence_rate(a, 44100.0F);
    EXPECT_EQ(a.frames_since_reset, 0U);
    EXPECT_EQ(a.filled, 0U);
    EXPECT_EQ(a.frames_analysed, analysed);  // keeps counting
    EXPECT_EQ(a.sxx[10], 0.0F);
    EXPECT_EQ(a.bands.rate(), 44100.0F);
    EXPECT_EQ(a.frames_needed, 65U);  // ceil(0.75 * 44100 / 512)
}

}  // namespace
}  // namespace kv::dsp
