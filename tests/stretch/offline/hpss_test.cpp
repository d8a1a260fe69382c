// Harmonic/percussive stretch: what goes to which part, onsets and their
// minimum gap, and attacks reproduced unchanged at their stretched places.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stretch/offline/offline_stretch.hpp"
#include "stretch/support/signals.hpp"

namespace kv::stretch {
namespace {

using testing::sine;

constexpr std::uint32_t kRate = 48000;

// The range is cut at the end of x, so a large upper bound does no harm. Summing in double keeps
// long ranges accurate.
double energy(std::span<const float> x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// Decaying clicks (a few samples of alternating sign, then a fast decay)
// starting at the given frames.
std::vector<float> clicks(std::size_t frames, std::span<const std::size_t> at) {
    std::vector<float> x(frames, 0.0F);
    for (std::size_t start : at) {
        for (std::size_t j = 0; j < 400 && start + j < frames; ++j) {
            const float sign = (j % 2 == 0) ? 1.0F : -1.0F;
            // After 400 samples the decay has brought the click down to about 0.001, so stopping
            // there leaves no audible step. Adding instead of assigning lets clicks that overlap
            // build up.
            x[start + j] += 0.8F * sign * std::exp(-static_cast<float>(j) / 60.0F);
        }
    }
    return x;
}

std::vector<std::size_t> every(std::size_t first, std::size_t step, std::size_t count) {
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < count; ++i) v.push_back(first + i * step);
    return v;
}

TEST(HarmonicPercussive, ToneIsHarmonicAndClicksArePercussive) {
    const std::vector<float> tone = sine(480000, 440.0, kRate);
    // The part of the tone that is compared leaves out half a second at each end, where the signal
    // starts and stops abruptly.
    const ChannelSamples tone_h = harmonic_part({tone});
    EXPECT_GT(energy(tone_h[0], 24000, 456000) / energy(tone, 24000, 456000), 0.95);

    // The clicks fall at 4000, 16000 and so on up to 76000.
    const std::vector<float> track = clicks(96000, every(4000, 12000, 7));
    const ChannelSamples track_h = harmonic_part({track});
    EXPECT_LT(energy(track_h[0], 0, 96000) / energy(track, 0, 96000), 0.2);
}

TEST(HarmonicPercussive, ShortInputsAreAllPercussive) {
    // 4096 samples is the shortest input that gets separated. One sample fewer gives a harmonic
    // part of zeros, which leaves the whole signal to the percussive part.
    const std::vector<float> shortest_split = sine(4096, 440.0, kRate);
    EXPECT_GT(energy(harmonic_part({shortest_split})[0], 0, 4096), 0.0);
    const std::vector<float> too_short(shortest_split.begin(), shortest_split.end() - 1);
    const ChannelSamples none = harmonic_part({too_short});
    for (float v : none[0]) ASSERT_EQ(v, 0.0F);

    // Unseparated, the whole input is spliced piece by piece between its
    // onsets, so each attack comes out as it went in.
    const std::vector<float> track = clicks(4095, every(1000, 1500, 2));
    const auto onsets = percussive_onsets({track}, track.size(), kRate);
    ASSERT_EQ(onsets.size(), 2U);
    const ChannelSamples out = stretch_hpss({track}, 1.5, kRate, StretchConfig{});
    // 4095 * 1.5 is 6142.5, which rounds up to 6143.
    ASSERT_EQ(out[0].size(), 6143U);
    for (std::size_t o : onsets) {
        // This has to round as the stretcher does, since being one sample out would break the
        // exact comparison below. An onset at 1001, for example, would land at 1501.5 and so at
        // 1502.
        const auto s = static_cast<std::size_t>(std::round(static_cast<double>(o) * 1.5));
        for (std::size_t j = 0; j < 64; ++j) ASSERT_EQ(out[0][s + j], track[o + j]) << o << "+" << j;
    }
}

TEST(HarmonicPercussive, OnsetsKeepTheirMinimumGap) {
    // At 48 kHz the energy frames are 240 samples with a 120-sample hop;
    // onsets closer than 12 hops (30 ms) merge into the first.
    struct Case {
        std::size_t gap;
        std::size_t onsets;
    };
    // In hops of 120 samples the gaps are 8, 10, 16 and 40, so the first two are under the limit
    // of 12 and the others over it.
    const Case cases[] = {{960, 1}, {1200, 1}, {1920, 2}, {4800, 2}};
    for (const Case& c : cases) {
        const std::vector<float> x = clicks(24000, std::vector<std::size_t>{6000, 6000 + c.gap});
        EXPECT_EQ(percussive_onsets({x}, x.size(), kRate).size(), c.onsets) << c.gap;
    }
    EXPECT_TRUE(percussive_onsets({std::vector<float>(24000, 0.0F)}, 24000, kRate).empty());
}

TEST(HarmonicPercussive, AttacksLandUnchangedAtTheirStretchedPlaces) {
    const std::vector<std::size_t> at = every(6000, 9600, 9);
    const std::vector<float> track = clicks(96000, at);
    const ChannelSamples out = stretch_hpss({track, track}, 1.5, kRate, StretchConfig{});
    ASSERT_EQ(out.size(), 2U);
    ASSERT_EQ(out[0].size(), 144000U);
    // The onsets of the percussive part are those of the clicks.
    const ChannelSamples h = harmonic_part({track, track});
    // The percussive part is what remains when the harmonic part is taken from the input. It is
    // rebuilt here because onsets are looked for in that part and not in the full track.
    ChannelSamples p(2, std::vector<float>(track.size()));
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < track.size(); ++i) p[c][i] = track[i] - h[c][i];
    }
    const auto onsets = percussive_onsets(p, track.size(), kRate);
    // An empty onset list would let the loop below pass without comparing anything, so the count
    // is settled first.
    ASSERT_EQ(onsets.size(), at.size());
    for (std::size_t o : onsets) {
        const auto s = static_cast<std::size_t>(std::round(static_cast<double>(o) * 1.5));
        for (std::size_t j = 0; j < 64; ++j) {
            // The comparison is with the full track, not with p, so the tolerance leaves room for
            // the little that went to the harmonic part. In the unseparated case above the samples
            // match exactly.
            ASSERT_NEAR(out[0][s + j], track[o + j], 0.02) << o << "+" << j;
        }
    }
}

TEST(HarmonicPercussive, DegenerateRatiosReturnCopies) {
    const std::vector<float> x = sine(9000, 440.0, kRate);
    // The first ratio is too close to one to be worth stretching, and the other two give no usable
    // length. All three return the input sample for sample.
    for (double ratio : {1.00009, 0.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(stretch_hpss({x}, ratio, kRate, StretchConfig{})[0], x) << ratio;
    }
}

TEST(HarmonicPercussive, SteadyToneKeepsItsPitch) {
    const std::vector<float> tone = sine(96000, 440.0, kRate);
    const ChannelSamples out = stretch_hpss({tone}, 1.25, kRate, StretchConfig{});
    ASSERT_EQ(out[0].size(), 120000U);
    // Plain resampling to this length would lower the tone to 440 / 1.25 = 352 Hz. The measured
    // range stays 10000 samples away from both ends.
    EXPECT_NEAR(testing::zero_crossing_hz(out[0], 10000, 110000, kRate), 440.0, 1.0);
}

}  // namespace
}  // namespace kv::stretch
