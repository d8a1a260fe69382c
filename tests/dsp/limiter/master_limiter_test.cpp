/*
 * Checks how the master limiter is sized and cleared by set_limiter_oversampling. A new limiter
 * starts without lookahead; the set-up call derives it from sample rate and factor and gives the
 * delay lines and peak windows that same length. The same call also returns the filter histories,
 * delays, peak queues and detector to zero, so it can be repeated on a limiter that has already
 * run.
 */
#include "dsp/limiter/master_limiter.hpp"

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

TEST(MasterLimiter, LookaheadForRateAndFactor) {
    struct Case {
        float rate;
        std::int8_t factor;
        std::uint64_t samples;
    };
    const std::vector<float> taps = design_halfband_fir();
    // The lookahead is 3 ms at the oversampled rate: 48000 x 4 x 0.003 = 576. 44100 gives 132.3,
    // cut to 132, and 384000 x 4 would need 4608 but is capped at 4096. Factors of 0 and below
    // give none.
    for (const Case c : {Case{48000.0f, 1, 144}, Case{48000.0f, 4, 576}, Case{192000.0f, 4, 2304},
                         Case{384000.0f, 4, 4096}, Case{48000.0f, 0, 0}, Case{44100.0f, 1, 132},
                         Case{48000.0f, -1, 0}}) {
        auto lim = new_master_limiter(c.rate, taps);
        set_limiter_oversampling(*lim, c.factor);
        EXPECT_EQ(lim->lookahead_samples, c.samples) << c.rate << " x" << int(c.factor);
        EXPECT_EQ(lim->delay[0].length, c.samples);
        EXPECT_EQ(lim->delay[1].length, c.samples);
        EXPECT_EQ(lim->peak_window[0].window, c.samples);
        EXPECT_EQ(lim->peak_window[1].window, c.samples);
        // The time stays at 3 ms even where the sample count was capped or is zero, and the factor
        // is stored as passed.
        EXPECT_EQ(lim->lookahead_secs, 0.003f);
        EXPECT_EQ(lim->oversampling_factor, c.factor);
    }
}

TEST(MasterLimiter, FreshLimiterHasNoLookahead) {
    auto lim = new_master_limiter(48000.0f, design_halfband_fir());
    // The factor already reads 1 here, yet there is no lookahead until the set-up call.
    EXPECT_EQ(lim->lookahead_samples, 0u);
    EXPECT_EQ(lim->lookahead_secs, 0.0f);
    EXPECT_EQ(lim->oversampling_factor, 1);
    EXPECT_EQ(lim->left_up[0].len, 17u);
    EXPECT_EQ(lim->right_down[1].len, 33u);
}

TEST(MasterLimiter, SetUpReturnsEveryMemoryToSilence) {
    auto lim = new_master_limiter(48000.0f, design_halfband_fir());
    set_limiter_oversampling(*lim, 4);
    // Dirty everything the set-up owns.
    std::vector<float> in(5, 0.7f), out(10);
    for (auto& s : lim->true_peak_up) oversample_up_2x(s, in, 5, out);
    for (auto& s : lim->left_up) oversample_up_2x(s, in, 5, out);
    for (auto& s : lim->right_down) oversample_down_2x(s, in, 5, out);
    // Index 4099 lies far beyond the 576 samples in use, so clearing only the active length would
    // leave this value behind.
    lim->delay[1].samples[4099] = 1.0f;
    lim->peak_window[0].head = 3;
    lim->peak_window[0].count = 7;
    lim->peak_window[1].time = 99;
    lim->detector = {1.0f, 2.0f, 3.0f, 4.0f};

    // The factor is unchanged, so this call must clear the state even when there is nothing to
    // resize.
    set_limiter_oversampling(*lim, 4);
    auto again = new_master_limiter(48000.0f, design_halfband_fir());
    set_limiter_oversampling(*again, 4);
    set_limiter_oversampling(*again, 4);  // twice equals once

    for (const MasterLimiter* l : {lim.get(), again.get()}) {
        for (const auto& d : l->delay) {
            // ASSERT ends the test at the first non-zero sample rather than reporting each one in
            // a long buffer.
            for (float v : d.samples) ASSERT_EQ(v, 0.0f);
        }
        for (const auto& q : l->peak_window) {
            EXPECT_EQ(q.head, 0u);
            EXPECT_EQ(q.tail, 0u);
            EXPECT_EQ(q.count, 0u);
            EXPECT_EQ(q.time, 0u);
        }
        for (const auto& s : l->true_peak_up) {
            EXPECT_EQ(s.write_pos, 0u);
            for (float v : s.history) ASSERT_EQ(v, 0.0f);
        }
        for (const auto& s : l->left_up) {
            for (float v : s.history) ASSERT_EQ(v, 0.0f);
        }
        for (const auto& s : l->right_down) {
            EXPECT_FALSE(s.phase);
            EXPECT_EQ(s.write_pos, 0u);
            for (float v : s.history) ASSERT_EQ(v, 0.0f);
        }
        for (float v : l->detector) EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(l->lookahead_samples, 576u);
    }
}

}  // namespace
}  // namespace kv::dsp
