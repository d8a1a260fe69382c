// SOLA: the splicing minimum at each rate, exact lengths, the untouched
// first segment and exact copies when the length does not change.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "stretch/offline/offline_detail.hpp"
#include "stretch/offline/offline_stretch.hpp"
#include "stretch/support/signals.hpp"

namespace kv::stretch {
namespace {

using testing::sine;
using testing::zero_crossing_hz;

std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / static_cast<float>(n);
    return v;
}

TEST(Sola, TooShortInputsAreCutOrHeld) {
    // The splicing minimum is S + 2G: 576 + 2·2880 at 48 kHz, 96 + 2·480 at
    // 8 kHz and 12 + 2·64 at 1 kHz (the last two at their floors).
    struct Case {
        std::uint32_t rate;
        std::size_t shortest_spliced;
    };
    const Case cases[] = {{48000, 6336}, {8000, 1056}, {1000, 140}};
    for (const Case& c : cases) {
        const std::vector<float> shorter = ramp(c.shortest_spliced - 1);
        const ChannelSamples longer_out = stretch_sola({shorter}, 1.5, c.rate);
        const std::size_t want = static_cast<std::size_t>(std::round(static_cast<double>(shorter.size()) * 1.5));
        ASSERT_EQ(longer_out[0].size(), want) << c.rate;
        for (std::size_t i = 0; i < shorter.size(); ++i) ASSERT_EQ(longer_out[0][i], shorter[i]) << c.rate;
        for (std::size_t i = shorter.size(); i < want; ++i) ASSERT_EQ(longer_out[0][i], shorter.back()) << c.rate;
        const ChannelSamples cut = stretch_sola({shorter}, 0.5, c.rate);
        ASSERT_EQ(cut[0].size(), (shorter.size() + 1) / 2) << c.rate;
        for (std::size_t i = 0; i < cut[0].size(); ++i) ASSERT_EQ(cut[0][i], shorter[i]) << c.rate;

        // One more sample is spliced: material repeats instead of the input
        // running through unchanged.
        const std::vector<float> spliced_in = ramp(c.shortest_spliced);
        const ChannelSamples spliced = stretch_sola({spliced_in}, 1.5, c.rate);
        ASSERT_EQ(spliced[0].size(), static_cast<std::size_t>(std::round(c.shortest_spliced * 1.5))) << c.rate;
        EXPECT_NE(std::vector<float>(spliced[0].begin(), spliced[0].begin() + static_cast<std::ptrdiff_t>(spliced_in.size())),
                  spliced_in)
            << c.rate;
    }
}

TEST(Sola, HalvesTenSecondsKeepingTheFirstSegment) {
    const std::vector<float> in = sine(480000, 220.0, 48000.0);
    const ChannelSamples out = stretch_sola({in, in}, 0.5, 48000);
    ASSERT_EQ(out.size(), 2U);
    ASSERT_EQ(out[0].size(), 240000U);
    // The first segment is copied; only its last 8 ms take the crossfade
    // into the next.
    for (std::size_t i = 0; i < 2880 - 384; ++i) ASSERT_EQ(out[0][i], in[i]);
    EXPECT_EQ(out[0], out[1]);  // both channels cut at the same places
    EXPECT_NEAR(zero_crossing_hz(out[0], 10000, 230000, 48000.0), 220.0, 1.0);
}

TEST(Sola, UnchangedLengthIsAnExactCopy) {
    const std::vector<float> in = sine(20000, 300.0, 48000.0);
    for (double ratio : {1.0, 1.00002, 0.0, -1.0}) {
        const ChannelSamples out = stretch_sola({in}, ratio, 48000);
        EXPECT_EQ(out[0], in) << ratio;
    }
}

TEST(Sola, SmallStretchKeepsPitch) {
    const std::vector<float> in = sine(96000, 440.0, 48000.0);
    const ChannelSamples out = stretch_sola({in}, 1.03, 48000);
    ASSERT_EQ(out[0].size(), 98880U);
    EXPECT_NEAR(zero_crossing_hz(out[0], 5000, 95000, 48000.0), 440.0, 0.5);
}

// The splice search scores eight places side by side; it must pick the
// place the plain search picks, ties and all, on every kind of material.
TEST(Sola, GroupedSpliceSearchPicksThePlainSearchsPlace) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0F, 1.0F);
    struct Row {
        const char* name;
        std::size_t channels, overlap, lo, hi;
        int material;  // 0 noise, 1 sine, 2 silence, 3 noise with a NaN, 4 repeated pattern (ties)
    };
    const Row rows[] = {
        {"mono noise, wide window", 1, 384, 0, 1152, 0},
        {"stereo noise", 2, 384, 100, 1253, 0},
        {"three channels, odd overlap", 3, 17, 5, 77, 0},
        {"window narrower than a group", 2, 16, 40, 45, 0},
        {"window of one place", 1, 16, 9, 9, 0},
        {"window of exactly eight", 2, 16, 0, 7, 1},
        {"sine", 2, 384, 0, 1152, 1},
        {"silence scores all alike", 2, 384, 0, 1152, 2},
        {"a NaN in the material", 2, 64, 0, 300, 3},
        {"repeating pattern ties", 1, 32, 0, 255, 4},
    };
    for (const Row& r : rows) {
        const std::size_t n = r.hi + r.overlap + 1;
        std::vector<std::vector<float>> in(r.channels, std::vector<float>(n));
        std::vector<std::vector<float>> tail(r.channels, std::vector<float>(r.overlap));
        for (std::size_t c = 0; c < r.channels; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
                switch (r.material) {
                    case 1: in[c][i] = std::sin(0.05F * static_cast<float>(i) + static_cast<float>(c)); break;
                    case 2: in[c][i] = 0.0F; break;
                    case 4: in[c][i] = static_cast<float>(i % 8) - 3.5F; break;
                    default: in[c][i] = u(rng);
                }
            }
            for (float& v : tail[c]) v = r.material == 4 ? 1.0F : u(rng);
        }
        if (r.material == 3) in[1][150] = std::numeric_limits<float>::quiet_NaN();
        std::vector<const float*> src, tails;
        for (std::size_t c = 0; c < r.channels; ++c) {
            src.push_back(in[c].data());
            tails.push_back(tail[c].data());
        }
        EXPECT_EQ(detail::sola_best_splice(tails, src, r.lo, r.hi, r.overlap),
                  detail::sola_best_splice_plain(tails, src, r.lo, r.hi, r.overlap))
            << r.name;
    }
}

}  // namespace
}  // namespace kv::stretch
