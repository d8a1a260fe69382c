#include "dsp/loudness/loudness_meter.hpp"
#include "dsp/loudness/loudness_pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace kv::dsp {
namespace {

std::vector<float> sine(float amp, double freq, double rate, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / rate));
    }
    return v;
}

// Feeds a signal in 512-sample device blocks, as a strip does.
float feed(LoudnessMeter& m, const std::vector<float>& l, const std::vector<float>& r, float rate) {
    float out = m.integrated;
    for (std::size_t at = 0; at < l.size(); at += 512) {
        const std::size_t n = std::min<std::size_t>(512, l.size() - at);
        out = measure_block_loudness(m, std::span(l).subspan(at), std::span(r).subspan(at), n, rate);
    }
    return out;
}

TEST(LoudnessMeter, FullScaleSineReadsZeroLufs) {
    for (float rate : {48000.0f, 44100.0f, 96000.0f}) {
        const auto s = sine(1.0f, 997.0, rate, static_cast<std::size_t>(rate * 3));
        LoudnessMeter both;
        EXPECT_NEAR(feed(both, s, s, rate), 0.0f, 0.1f) << rate;
        LoudnessMeter one;
        const std::vector<float> silence(s.size(), 0.0f);
        EXPECT_NEAR(feed(one, s, silence, rate), -3.01f, 0.1f) << rate;
    }
}

TEST(LoudnessMeter, SilenceReadsMinusHundred) {
    LoudnessMeter m;
    const std::vector<float> z(48000, 0.0f);
    EXPECT_EQ(feed(m, z, z, 48000.0f), -100.0f);
    EXPECT_EQ(m.gated_count, 0u);
}

TEST(LoudnessMeter, FixedCoefficientsAt48kAndBlockLengths) {
    LoudnessMeter m;
    const std::vector<float> none;
    EXPECT_EQ(measure_block_loudness(m, none, none, 0, 48000.0f), -100.0f);
    EXPECT_EQ(m.block_length, 4800u);
    EXPECT_EQ(m.left_shelf.b0, 1.5351249f);
    EXPECT_EQ(m.right_shelf.a2, 0.73248076f);
    EXPECT_EQ(m.left_highpass.b1, -2.0f);
    EXPECT_EQ(m.right_highpass.a1, -1.9900475f);
    (void)measure_block_loudness(m, none, none, 0, 44100.0f);
    EXPECT_EQ(m.block_length, 4410u);
    EXPECT_EQ(m.sample_rate, 44100.0f);
    // The designed filter at 48 kHz lands on the fixed coefficients.
    (void)measure_block_loudness(m, none, none, 0, 48001.5f);
    EXPECT_NEAR(m.left_shelf.b0, 1.5351249f, 1e-4f);
    EXPECT_NEAR(m.left_highpass.a2, 0.99007225f, 1e-5f);
}

TEST(LoudnessMeter, GatesOnQuietBlocks) {
    constexpr float rate = 48000.0f;
    LoudnessMeter m;
    const auto loud = sine(0.5f, 997.0, rate, 48000);
    feed(m, loud, loud, rate);
    // The first faint block still holds the filters' ring-down; skip it.
    const auto faint = sine(1e-4f, 997.0, rate, 4800);
    const float base = feed(m, faint, faint, rate);
    const auto counts = std::pair(m.gated_count, m.relative_count);

    // Blocks far below -70 LUFS change nothing.
    EXPECT_EQ(feed(m, faint, faint, rate), base);
    EXPECT_EQ(feed(m, faint, faint, rate), base);
    EXPECT_EQ(m.gated_count, counts.first);

    // A block about 15 LU under the running mean counts in the gated sum only.
    const auto quiet = sine(0.5f * 0.178f, 997.0, rate, 4800);
    feed(m, quiet, quiet, rate);
    EXPECT_EQ(m.gated_count, counts.first + 1);
    EXPECT_EQ(m.relative_count, counts.second);
}

TEST(LoudnessMeter, ResetKeepsTheDesign) {
    LoudnessMeter m;
    const auto s = sine(1.0f, 997.0, 44100.0, 20000);
    feed(m, s, s, 44100.0f);
    const float b0 = m.left_shelf.b0;
    reset_loudness_meter(m);
    EXPECT_EQ(m.integrated, -100.0f);
    EXPECT_EQ(m.gated_count, 0u);
    EXPECT_EQ(m.block_position, 0u);
    EXPECT_EQ(m.left_shelf.y1, 0.0f);
    EXPECT_EQ(m.left_shelf.b0, b0);
    EXPECT_EQ(m.block_length, 4410u);
    EXPECT_EQ(m.sample_rate, 44100.0f);
}

TEST(LoudnessMeter, NonFiniteInputDoesNotPoisonTheMeter) {
    LoudnessMeter m;
    std::vector<float> s = sine(1.0f, 997.0, 48000.0, 48000 * 3);
    s[100] = NAN;
    s[2000] = INFINITY;
    EXPECT_NEAR(feed(m, s, s, 48000.0f), 0.0f, 0.1f);
    // A rate that designs nothing still measures (unweighted) and stays finite.
    LoudnessMeter z;
    const auto t = sine(1.0f, 997.0, 48000.0, 4800);
    const float v = feed(z, t, t, NAN);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(z.block_length, 1u);
}

}  // namespace
}  // namespace kv::dsp

namespace kv::dsp {
namespace {

// Every field, bit for bit.
void expect_same_meter(const LoudnessMeter& a, const LoudnessMeter& b, const char* label) {
    auto bits = [](auto v) {
        if constexpr (sizeof(v) == 8) {
            return std::bit_cast<std::uint64_t>(v);
        } else {
            return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(v));
        }
    };
    EXPECT_EQ(bits(a.block_sum_left), bits(b.block_sum_left)) << label;
    EXPECT_EQ(bits(a.block_sum_right), bits(b.block_sum_right)) << label;
    EXPECT_EQ(bits(a.gated_sum), bits(b.gated_sum)) << label;
    EXPECT_EQ(a.gated_count, b.gated_count) << label;
    EXPECT_EQ(bits(a.relative_sum), bits(b.relative_sum)) << label;
    EXPECT_EQ(a.relative_count, b.relative_count) << label;
    EXPECT_EQ(a.block_position, b.block_position) << label;
    EXPECT_EQ(bits(a.integrated), bits(b.integrated)) << label;
    const KWeightSection* sa[] = {&a.left_shelf, &a.left_highpass, &a.right_shelf, &a.right_highpass};
    const KWeightSection* sb[] = {&b.left_shelf, &b.left_highpass, &b.right_shelf, &b.right_highpass};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(bits(sa[k]->x1), bits(sb[k]->x1)) << label << " section " << k;
        EXPECT_EQ(bits(sa[k]->x2), bits(sb[k]->x2)) << label << " section " << k;
        EXPECT_EQ(bits(sa[k]->y1), bits(sb[k]->y1)) << label << " section " << k;
        EXPECT_EQ(bits(sa[k]->y2), bits(sb[k]->y2)) << label << " section " << k;
    }
}

// Whole blocks (finiteness checked once per span) against one sample per
// call (checked after every sample, the meter's per-sample behaviour): the
// same sums, memories and readings bit for bit, also when a NaN, an
// infinity or an overflowing sample lands mid-block and clears a channel.
TEST(LoudnessMeter, BlockFeedMatchesSampleBySampleBitForBit) {
    struct Case {
        const char* name;
        float rate;
        std::size_t block;
        std::size_t bad_at;  // SIZE_MAX: none
        float bad_value;
        bool bad_left;
        bool gaps = false;  // silence at the start and a long gap mid-signal
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"clean 48k/128", 48000.0F, 128, SIZE_MAX, 0.0F, true},
        {"clean 44.1k/511", 44100.0F, 511, SIZE_MAX, 0.0F, true},
        {"clean 96k/4096", 96000.0F, 4096, SIZE_MAX, 0.0F, false},
        {"nan left mid-block", 48000.0F, 256, 7000, std::nanf(""), true},
        {"inf right at a gating edge", 48000.0F, 300, 4800, inf, false},
        {"overflow left", 44100.0F, 97, 12345, 3e38F, true},
        {"-inf on the first sample", 48000.0F, 64, 0, -inf, false},
        // From rest, then a tail decaying through the flush threshold to
        // exact zero (the paired pass hands such spans to the checked loop,
        // and memories at rest skip silent spans), then sound again.
        {"silence, tail and sound again 48k/512", 48000.0F, 512, SIZE_MAX, 0.0F, true, true},
        {"silence, tail and sound again 44.1k/100", 44100.0F, 100, SIZE_MAX, 0.0F, true, true},
    };
    for (const Case& c : cases) {
        const std::size_t n = 48000;
        std::vector<float> l = sine(0.5F, 997.0, c.rate, n);
        std::vector<float> r = sine(0.25F, 61.0, c.rate, n);
        for (std::size_t i = 0; i < n; i += 3) r[i] = -0.0F;  // signed zeros pass through unchanged
        if (c.bad_at != SIZE_MAX) (c.bad_left ? l : r)[c.bad_at] = c.bad_value;
        if (c.gaps) {
            std::fill(l.begin(), l.begin() + 2000, 0.0F);
            std::fill(r.begin(), r.begin() + 2000, 0.0F);
            std::fill(l.begin() + 10000, l.begin() + 40000, 0.0F);
            std::fill(r.begin() + 10000, r.begin() + 40000, 0.0F);
        }

        LoudnessMeter blocks{};
        LoudnessMeter samples{};
        for (std::size_t at = 0; at < n; at += c.block) {
            const std::size_t m = std::min(c.block, n - at);
            const float a = measure_block_loudness(blocks, std::span(l).subspan(at), std::span(r).subspan(at), m, c.rate);
            float b = 0.0F;
            for (std::size_t k = 0; k < m; ++k) {
                b = measure_block_loudness(samples, std::span(l).subspan(at + k), std::span(r).subspan(at + k), 1,
                                           c.rate);
            }
            ASSERT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b)) << c.name << " at " << at;
        }
        expect_same_meter(blocks, samples, c.name);
        EXPECT_GT(blocks.integrated, -100.0F) << c.name;  // the signal was measured
    }
}

// Two meters fed together must each end as if fed alone: clean signals,
// one meter's channel cleared by a NaN or an infinity while the other runs
// on, one meter at rest or decaying through the flush threshold while the
// other sounds, and meters at different points of their gating blocks.
TEST(LoudnessMeter, PairFeedMatchesSeparateFeedsBitForBit) {
    struct Case {
        const char* name;
        float rate;
        std::size_t block;
        std::size_t b_bad_at;  // SIZE_MAX: none
        float b_bad_value;
        bool a_gaps;             // silence at the start and a long gap mid-signal
        std::size_t b_head_start;  // samples fed to the second meter alone first
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"clean 48k/128", 48000.0F, 128, SIZE_MAX, 0.0F, false, 0},
        {"nan in the second meter", 48000.0F, 256, 7000, std::nanf(""), false, 0},
        {"inf at a gating edge 44.1k/97", 44100.0F, 97, 4410, inf, false, 0},
        {"first meter silent, tail and sound again", 48000.0F, 512, SIZE_MAX, 0.0F, true, 0},
        {"gating blocks out of step", 48000.0F, 128, SIZE_MAX, 0.0F, false, 1000},
    };
    for (const Case& c : cases) {
        const std::size_t n = 48000;
        std::vector<float> al = sine(0.5F, 997.0, c.rate, n);
        std::vector<float> ar = sine(0.25F, 61.0, c.rate, n);
        std::vector<float> bl = sine(0.3F, 440.0, c.rate, n);
        std::vector<float> br = sine(0.6F, 3000.0, c.rate, n);
        for (std::size_t i = 0; i < n; i += 3) ar[i] = -0.0F;
        if (c.b_bad_at != SIZE_MAX) bl[c.b_bad_at] = c.b_bad_value;
        if (c.a_gaps) {
            for (std::vector<float>* v : {&al, &ar}) {
                std::fill(v->begin(), v->begin() + 2000, 0.0F);
                std::fill(v->begin() + 10000, v->begin() + 40000, 0.0F);
            }
        }
        LoudnessMeter pa{}, pb{}, sa{}, sb{};
        if (c.b_head_start > 0) {
            (void)measure_block_loudness(pb, bl, br, c.b_head_start, c.rate);
            (void)measure_block_loudness(sb, bl, br, c.b_head_start, c.rate);
        }
        for (std::size_t at = 0; at < n; at += c.block) {
            const std::size_t m = std::min(c.block, n - at);
            auto from = [&](std::vector<float>& v) { return std::span<const float>(v).subspan(at); };
            measure_block_loudness_pair(pa, from(al), from(ar), pb, from(bl), from(br), m, c.rate);
            (void)measure_block_loudness(sa, from(al), from(ar), m, c.rate);
            (void)measure_block_loudness(sb, from(bl), from(br), m, c.rate);
        }
        expect_same_meter(pa, sa, c.name);
        expect_same_meter(pb, sb, c.name);
        EXPECT_GT(pa.integrated, -100.0F) << c.name;
        EXPECT_GT(pb.integrated, -100.0F) << c.name;
    }
}

// Four meters fed together must each end as if fed alone: clean signals,
// one meter's channel cleared by a NaN or an infinity while the others run
// on, a meter at rest or decaying through the flush threshold while the
// others sound, meters at different points of their gating blocks, and
// device blocks that leave spans of every length modulo the lanes' turn.
TEST(LoudnessMeter, FourFeedMatchesSeparateFeedsBitForBit) {
    struct Case {
        const char* name;
        float rate;
        std::size_t block;
        std::size_t bad_meter;  // 4: none
        std::size_t bad_at;
        float bad_value;
        std::size_t quiet_meter;  // 4: none; silence at the start and a long gap mid-signal
        std::size_t head_start;   // samples fed to the last meter alone first
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"clean 48k/128", 48000.0F, 128, 4, 0, 0.0F, 4, 0},
        {"clean 48k/255", 48000.0F, 255, 4, 0, 0.0F, 4, 0},
        {"clean 44.1k/37", 44100.0F, 37, 4, 0, 0.0F, 4, 0},
        {"clean 48k/1", 48000.0F, 1, 4, 0, 0.0F, 4, 0},
        {"nan in the third meter", 48000.0F, 256, 2, 7000, std::nanf(""), 4, 0},
        {"inf in the first meter at a gating edge 44.1k/97", 44100.0F, 97, 0, 4410, inf, 4, 0},
        {"second meter silent, tail and sound again", 48000.0F, 512, 4, 0, 0.0F, 1, 0},
        {"gating blocks out of step", 48000.0F, 128, 4, 0, 0.0F, 4, 1000},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.block == 1 ? 9600 : 48000;
        std::vector<float> ch[8];
        for (std::size_t k = 0; k < 8; ++k) {
            ch[k] = sine(0.1F + 0.07F * static_cast<float>(k), 61.0 + 331.0 * static_cast<double>(k), c.rate, n);
        }
        for (std::size_t i = 0; i < n; i += 3) ch[1][i] = -0.0F;
        if (c.bad_meter < 4) ch[2 * c.bad_meter][c.bad_at] = c.bad_value;
        if (c.quiet_meter < 4) {
            for (std::vector<float>* v : {&ch[2 * c.quiet_meter], &ch[2 * c.quiet_meter + 1]}) {
                std::fill(v->begin(), v->begin() + 2000, 0.0F);
                std::fill(v->begin() + 10000, v->begin() + 40000, 0.0F);
            }
        }
        LoudnessMeter together[4]{}, alone[4]{};
        if (c.head_start > 0) {
            (void)measure_block_loudness(together[3], ch[6], ch[7], c.head_start, c.rate);
            (void)measure_block_loudness(alone[3], ch[6], ch[7], c.head_start, c.rate);
        }
        for (std::size_t at = 0; at < n; at += c.block) {
            const std::size_t m = std::min(c.block, n - at);
            auto from = [&](std::size_t k) { return std::span<const float>(ch[k]).subspan(at); };
            const std::array<LoudnessFeed, 4> feeds{LoudnessFeed{&together[0], from(0), from(1)},
                                                    LoudnessFeed{&together[1], from(2), from(3)},
                                                    LoudnessFeed{&together[2], from(4), from(5)},
                                                    LoudnessFeed{&together[3], from(6), from(7)}};
            measure_block_loudness_four(feeds, m, c.rate);
            for (std::size_t k = 0; k < 4; ++k) (void)measure_block_loudness(alone[k], from(2 * k), from(2 * k + 1), m, c.rate);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            const std::string label = std::string(c.name) + ", meter " + std::to_string(k);
            expect_same_meter(together[k], alone[k], label.c_str());
            EXPECT_GT(together[k].integrated, -100.0F) << label;
        }
    }
}

}  // namespace
}  // namespace kv::dsp
