#include "dsp/drum/drum_voice.hpp"
#include "dsp/drum/drum_voice_pair.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr float kDrumVoiceRate = 48000.0f;
constexpr float kDrumTwoPi = 2.0f * std::numbers::pi_v<float>;

DrumVoiceParams with(std::initializer_list<std::pair<std::size_t, float>> changes) {
    auto list = flatten_drum_voice_params(default_drum_voice_params());
    for (const auto& [i, v] : changes) list[i] = v;
    return build_drum_voice_params(list);
}

std::vector<float> play(DrumVoice& v, const DrumVoiceParams& p, float velocity, std::size_t n) {
    start_drum_voice(v, p, velocity);
    std::vector<float> out(n);
    for (float& s : out) s = render_drum_voice_sample(v);
    return out;
}

// The default hit from its description: a sine sweeping 180 -> 50 Hz over
// 50 ms with curve 2.5, rising over 1 ms, falling 60 dB in 0.35 s, soft drive
// 0.15, hit gain 0.9; silent after the sample where the envelope falls to
// 3e-5.
std::vector<float> default_hit_reference(std::size_t n) {
    std::vector<float> out(n, 0.0f);
    float phase = 0.0f;
    float t = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float progress = std::clamp(t / 0.05f, 0.0f, 1.0f);
        const float f = 180.0f + (50.0f - 180.0f) * std::pow(progress, 2.5f);
        phase += kDrumTwoPi * std::max(f, 20.0f) / kDrumVoiceRate;
        float phi = std::fmod(phase, kDrumTwoPi);
        if (phi < 0) phi += kDrumTwoPi;
        const float env = t < 0.001f ? t / 0.001f : std::exp(-6.907755f * (t - 0.001f) / 0.35f);
        float x = std::sin(phi) * env;
        x = x / (1.0f + 6.0f * 0.15f * std::fabs(x));
        out[i] = x * 0.9f;
        const bool last = t > 0.001f && env <= 0.00003f;
        t += 1.0f / kDrumVoiceRate;
        if (last) break;
    }
    return out;
}

TEST(DrumVoice, DefaultHitIsTheToneLayerAlone) {
    constexpr std::size_t kN = 26000;
    DrumVoice v = new_drum_voice(kDrumVoiceRate);
    const std::vector<float> got = play(v, default_drum_voice_params(), 1.0f, kN);
    const std::vector<float> want = default_hit_reference(kN);
    float peak = 0.0f;
    for (std::size_t i = 0; i < kN; ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-5) << "sample " << i;
        peak = std::max(peak, std::fabs(got[i]));
    }
    EXPECT_NEAR(peak, 0.4719f, 1e-4);
    // Silent, and idle, from about 25,378 samples on.
    std::size_t last = 0;
    for (std::size_t i = 0; i < kN; ++i) {
        if (got[i] != 0.0f) last = i;
    }
    EXPECT_GE(last + 1, 25376U);
    EXPECT_LE(last + 1, 25380U);
    EXPECT_FALSE(v.active);
}

TEST(DrumVoice, HalfVelocityScalesByTheSensitivity) {
    DrumVoice a = new_drum_voice(kDrumVoiceRate);
    DrumVoice b = new_drum_voice(kDrumVoiceRate);
    const auto full = play(a, default_drum_voice_params(), 1.0f, 6000);
    const auto half = play(b, default_drum_voice_params(), 0.5f, 6000);
    for (std::size_t i = 0; i < full.size(); ++i) {
        ASSERT_NEAR(half[i], 0.7f * full[i], 1e-6f * std::fabs(full[i]) + 1e-12f) << i;
    }
    // Out-of-range and NaN velocities are held to 0..1.
    DrumVoice c = new_drum_voice(kDrumVoiceRate);
    start_drum_voice(c, default_drum_voice_params(), std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(c.hit_gain, 0.9f);
    start_drum_voice(c, default_drum_voice_params(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(c.hit_gain, 0.4f * 0.9f);
}

TEST(DrumVoice, EveryHitRepeatsItsNoiseAndBurst) {
    const DrumVoiceParams p = with({{0, 0}, {11, 0.8f}, {12, 0.2f}, {24, 0.7f}, {29, 1}, {15, 1}});
    DrumVoice v = new_drum_voice(kDrumVoiceRate);
    const auto first = play(v, p, 0.8f, 4000);
    const auto second = play(v, p, 0.8f, 4000);  // restarts the sounding voice
    EXPECT_EQ(first, second);
    EXPECT_GT(*std::max_element(first.begin(), first.end()), 0.01f);
}

TEST(DrumVoice, ModesAreStruckAtTheirRatios) {
    DrumVoice v = new_drum_voice(kDrumVoiceRate);
    start_drum_voice(v, with({{25, 5}}), 1.0f);  // clamped to 20 Hz
    const float radius = std::exp(-6.907755f / (0.4f * kDrumVoiceRate));
    EXPECT_FLOAT_EQ(v.mode_a1[0], 2.0f * radius * std::cos(kDrumTwoPi * 20.0f / kDrumVoiceRate));
    EXPECT_FLOAT_EQ(v.mode_a2[0], radius * radius);
    const float g0 = 0.35f + 0.65f * std::fabs(std::cos(std::numbers::pi_v<float> * 0.3f));
    EXPECT_FLOAT_EQ(v.mode_g[0], g0);
    EXPECT_FLOAT_EQ(v.mode_y1[0], g0);
    // Mode 9 (ratio 7.25) of a 2 kHz body at 8 kHz sits at 0.45 x rate; its
    // decay is shortened by the tilt.
    DrumVoice low = new_drum_voice(8000.0f);
    start_drum_voice(low, with({{25, 2000}, {27, 1}}), 1.0f);
    const float t9 = std::max(0.4f / (6.25f * 1.0f + 1.0f), 0.01f);
    const float r9 = std::exp(-6.907755f / (t9 * 8000.0f));
    EXPECT_FLOAT_EQ(low.mode_a1[9], 2.0f * r9 * std::cos(kDrumTwoPi * 3600.0f / 8000.0f));
    EXPECT_EQ(low.mode_a1[10], 0.0f);  // spare lanes stay silent
    // A burst of P29 x 4 ms.
    start_drum_voice(v, with({{29, 0.5f}}), 1.0f);
    EXPECT_EQ(v.burst_left, 96U);
}

TEST(DrumVoice, DriveShapes) {
    struct Row {
        float x, amount;
        std::uint8_t type;
        float want;
    };
    const float k = 1.0f + 12.0f * 0.5f;
    const Row rows[] = {
        {0.4f, 1.0f, 2, 0.0f},   {0.5f, 1.0f, 2, 1.0f},  {-0.5f, 1.0f, 2, -1.0f}, {1.3f, 1.0f, 2, 1.0f},
        {0.37f, 0.0001f, 2, 0.37f}, {0.37f, 0.0001f, 0, 0.37f}, {0.37f, 0.0f, 3, 0.37f},
        {0.5f, 0.15f, 0, 0.5f / (1.0f + 0.9f * 0.5f)}, {-0.5f, 0.15f, 9, -0.5f / (1.0f + 0.9f * 0.5f)},
        {0.3f, 0.5f, 1, 1.0f - std::exp(-k * 0.3f) + 0.08f * std::sin(2.0f * k * 0.3f)},
        {-0.3f, 0.5f, 3, std::tanh(-k * 0.3f) + 0.1f * std::sin(-3.0f * k * 0.3f)},
    };
    for (const Row& r : rows) EXPECT_FLOAT_EQ(drum_drive(r.x, r.amount, r.type), r.want) << r.x << " " << int{r.type};
    EXPECT_EQ(drum_soft_clip(0.7f), 0.7f);
    EXPECT_FLOAT_EQ(drum_soft_clip(-0.99f), -(0.7f + 0.29f * 1.0f / 2.0f));
    EXPECT_LE(drum_soft_clip(1e30f), 0.99f);
    EXPECT_GE(drum_soft_clip(-1e30f), -0.99f);
}

TEST(DrumVoice, NoiseColours) {
    // Colour 0 is pink (mostly low), 1 differentiated white (mostly high):
    // compare the first-difference energy of the layer's output.
    auto roughness = [](float colour) {
        DrumVoice v = new_drum_voice(kDrumVoiceRate);
        const auto out = play(v, with({{0, 0}, {11, 1}, {12, colour}, {13, 20000}, {17, 1}, {19, 0}}), 1, 4800);
        double e = 0, d = 0;
        for (std::size_t i = 1; i < out.size(); ++i) {
            e += double{out[i]} * out[i];
            d += double{out[i] - out[i - 1]} * (out[i] - out[i - 1]);
        }
        return d / e;
    };
    const double pink = roughness(0.0f), white = roughness(0.5f), diff = roughness(1.0f);
    EXPECT_LT(pink, white);
    EXPECT_LT(white, diff);
}

TEST(DrumVoice, HugeAndTinyParametersStayFiniteAndClipped) {
    // 1e39 on the wire reads as an infinite f32.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (const float v : {kInf, -kInf}) {
        const DrumVoiceParams p = build_drum_voice_params(std::vector<float>(kDrumParamCount, v));
        DrumVoice voice = new_drum_voice(kDrumVoiceRate);
        start_drum_voice(voice, p, kInf);
        float peak = 0.0f;
        for (int i = 0; i < 3 * 48000 && voice.active; ++i) {
            const float s = render_drum_voice_sample(voice);
            ASSERT_TRUE(std::isfinite(s)) << i;
            ASSERT_LE(std::fabs(s), 0.99f) << i;
            peak = std::max(peak, std::fabs(s));
        }
        if (v > 0) {
            EXPECT_GT(peak, 0.1f);
        }
    }
}

TEST(DrumVoice, ChainStagesSwitchedOffComeBackClean) {
    // Every stage on; in between, a hit with every stage off. The voice's
    // third hit must sound exactly like a fresh voice's first.
    const DrumVoiceParams on = with({{11, 0.5f}, {24, 0.5f}, {29, 1}, {30, 1}, {31, 12}, {35, 1}, {40, 1},
                                     {41, -40}, {47, 4}, {48, 1}, {51, 9}, {54, 1}, {59, 1}, {62, -6}});
    const DrumVoiceParams off = with({{11, 0.5f}, {24, 0.5f}});
    DrumVoice used = new_drum_voice(kDrumVoiceRate);
    (void)play(used, on, 1.0f, 6000);
    (void)play(used, off, 1.0f, 30000);
    const auto again = play(used, on, 1.0f, 6000);
    DrumVoice fresh = new_drum_voice(kDrumVoiceRate);
    const auto first = play(fresh, on, 1.0f, 6000);
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(again[i], first[i]) << i;
}

// The voice renders its layers and stages with the fast forms of tanh, log10
// and pow (the tone's exp and sin stay the library's, so a default hit is
// exact); the exact rendering runs the library's. Every sample
// of the fast one stays within 1e-6 (-120 dBFS) plus 1.2e-5 of itself of the
// exact one (the dynamics stages' gains within 1e-4 dB: the library's float
// log10 is up to two steps off, which moves a gain computer's dB value by
// about 1e-5), and both end on the same sample, across the layers' shapes
// and the chain's stages. Behind an EQ band the bound is 1e-4 (-80 dBFS):
// the band's float sections carry rounding noise of that order (a 150 Hz
// bell about 5e-5 of full scale), which any one-step change of their input
// reshuffles, the fast forms' or any other.
TEST(DrumVoice, FastRenderingStaysWithinItsToleranceOfTheExactOne) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::size_t, float>> changes;
    };
    const std::vector<std::pair<std::size_t, float>> all_on = {
        {11, 0.6f}, {24, 0.5f}, {29, 1}, {26, 2}, {30, 1}, {31, 6}, {35, 1}, {40, 1},
        {41, -40},  {48, 1},    {51, 6}, {59, 1}, {62, -3}, {9, 2}, {18, 1}, {17, 0.5f}};
    std::vector<std::pair<std::size_t, float>> all_but_eq = all_on;
    all_but_eq.push_back({48, 0});
    all_but_eq.push_back({59, 0});
    const std::vector<Row> rows = {
        {"default", {}},
        {"every layer and stage", all_on},
        {"every layer and stage but the EQ bands", all_but_eq},
        {"fm triangle", {{1, 1}, {6, 0.5f}, {7, 2.3f}, {10, 2.5f}}},
        {"square, slow curve", {{1, 2}, {10, 0.4f}, {2, 900}, {3, 60}}},
        {"tanh wave", {{1, 3}, {6, 0.2f}, {10, 4}}},
        {"band-passed noise", {{0, 0}, {11, 1}, {12, 0.8f}, {15, 1}, {13, 2500}, {14, 4}}},
        {"high-passed pink noise", {{0, 0.3f}, {11, 0.7f}, {12, 0.1f}, {15, 2}, {17, 0.05f}}},
        {"struck body", {{0, 0}, {24, 1}, {25, 310}, {27, 0.9f}, {28, 0.1f}, {29, 0.6f}}},
        {"exponential drive", {{19, 0.7f}, {20, 1}, {11, 0.4f}}},
        {"quantising drive", {{19, 0.3f}, {20, 2}}},
        {"tanh drive", {{19, 1}, {20, 3}, {24, 0.4f}}},
        {"shaper cutting the body", {{30, 1}, {31, 12}, {32, -12}, {33, 1}, {11, 0.3f}}},
        {"asymmetric saturator", {{35, 1}, {36, 0.8f}, {37, 0}, {39, 1}}},
        {"arctangent saturator", {{35, 1}, {36, 5}, {37, 2}}},
        {"sine saturator", {{35, 1}, {36, 0.5f}, {37, 5}, {24, 0.5f}}},
        {"driven compressor, knee", {{40, 1}, {41, -30}, {42, 10}, {46, 12}, {47, 4}, {45, 6}}},
        {"compressor characters 1-3", {{40, 1}, {41, -50}, {47, 2}, {11, 0.5f}}},
        {"dynamic EQ", {{48, 1}, {49, 0}, {51, 9}, {54, 1}, {55, -30}, {56, -9}, {59, 1}, {60, 2}}},
    };
    constexpr std::size_t kMax = 40000;
    for (const Row& row : rows) {
        auto list = flatten_drum_voice_params(default_drum_voice_params());
        for (const auto& [i, v] : row.changes) list[i] = v;
        const DrumVoiceParams params = build_drum_voice_params(list);
        const bool behind_eq = drum_switch<48>(params) || drum_switch<59>(params);
        DrumVoice fast = new_drum_voice(kDrumVoiceRate);
        DrumVoice exact = new_drum_voice(kDrumVoiceRate);
        // A first hit, then a second on the same voices: the chain's states
        // carry over.
        for (int hit = 0; hit < 2; ++hit) {
            start_drum_voice(fast, params, hit == 0 ? 1.0f : 0.6f);
            start_drum_voice(exact, params, hit == 0 ? 1.0f : 0.6f);
            float peak = 0.0f;
            for (std::size_t i = 0; i < kMax && exact.active; ++i) {
                const float want = render_drum_voice_sample_exact(exact);
                const float got = render_drum_voice_sample(fast);
                const float bound = row.changes.empty() ? 0.0f
                                    : behind_eq       ? 1e-4f
                                                      : 1e-6f + 1.2e-5f * std::fabs(want);
                ASSERT_NEAR(got, want, bound) << row.name << ", hit " << hit << ", sample " << i;
                ASSERT_EQ(fast.active, exact.active) << row.name << ", hit " << hit << ", sample " << i;
                peak = std::max(peak, std::fabs(want));
            }
            EXPECT_GT(peak, 0.01f) << row.name;  // the comparison is not of silence
        }
    }
}

// Two voices rendered side by side give each the samples it gives alone,
// bit for bit: both chains running, one resting, one ending before the
// other, and hits restarting them on the way.
TEST(DrumVoice, PairRendersEachVoiceAsAlone) {
    const DrumVoiceParams all_on = with({{11, 0.6f}, {24, 0.5f}, {29, 1}, {30, 1}, {31, 6}, {35, 1}, {40, 1},
                                         {41, -40}, {48, 1}, {51, 6}, {59, 1}, {62, -3}});
    const DrumVoiceParams other = with({{1, 1}, {6, 0.3f}, {11, 0.4f}, {12, 0.2f}, {30, 1}, {32, -9}, {35, 1},
                                        {37, 0}, {40, 1}, {47, 4}, {46, 6}, {59, 1}, {60, 4}, {9, 0.1f}});
    const DrumVoiceParams resting = default_drum_voice_params();
    struct Row {
        const char* name;
        const DrumVoiceParams& a;
        const DrumVoiceParams& b;
    };
    const Row rows[] = {{"both chains", all_on, other}, {"one chain resting", resting, all_on},
                        {"the other resting", other, resting}};
    for (const Row& row : rows) {
        DrumVoice alone_a = new_drum_voice(kDrumVoiceRate), alone_b = new_drum_voice(kDrumVoiceRate);
        DrumVoice pair_a = new_drum_voice(kDrumVoiceRate), pair_b = new_drum_voice(kDrumVoiceRate);
        for (int hit = 0; hit < 3; ++hit) {
            start_drum_voice(alone_a, row.a, 1.0f - 0.3f * static_cast<float>(hit));
            start_drum_voice(pair_a, row.a, 1.0f - 0.3f * static_cast<float>(hit));
            if (hit != 1) {  // b's second hit is left to end on its own
                start_drum_voice(alone_b, row.b, 0.8f);
                start_drum_voice(pair_b, row.b, 0.8f);
            }
            for (int i = 0; i < 9000; ++i) {
                const float want_a = render_drum_voice_sample(alone_a);
                const float want_b = render_drum_voice_sample(alone_b);
                const DrumSamplePair got = render_drum_voice_pair(pair_a, pair_b);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(got.first), std::bit_cast<std::uint32_t>(want_a))
                    << row.name << ", hit " << hit << ", sample " << i;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(got.second), std::bit_cast<std::uint32_t>(want_b))
                    << row.name << ", hit " << hit << ", sample " << i;
                ASSERT_EQ(pair_a.active, alone_a.active);
                ASSERT_EQ(pair_b.active, alone_b.active);
            }
        }
    }
}

}  // namespace
}  // namespace kv::dsp
