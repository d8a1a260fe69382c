/*
 * These tests build a CorrectionChannel with design_correction_kernel and push samples through
 * process_room_correction one at a time, comparing the output with a value worked out by hand or a
 * double-precision direct convolution. The channel holds both the cleaned design and the running
 * state, so a test that needs a fresh start designs a new channel. Bad settings are expected to be
 * cut or neutralised at design time, while bad samples and runaway sections are handled during
 * processing. Seeded random signals keep the runs repeatable.
 */
#include "dsp/roomcorrect/room_correction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../support/convolution_reference.hpp"
#include "../support/low_cut_cases.hpp"

namespace kv::dsp {
namespace {

using test::random_signal;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The channel's memories carry over from call to call, so a second run on the same channel
// continues from the first one's state. The output has the length of the input; a delay shows up
// as leading zeros, and its last samples stay in the ring.
std::vector<float> run(CorrectionChannel& ch, const std::vector<float>& x) {
    std::vector<float> y;
    for (float s : x) y.push_back(process_room_correction(ch, s));
    return y;
}

TEST(RoomCorrection, EmptyDesignPassesTheSignalUnchanged) {
    CorrectionChannel ch = design_correction_kernel(ChannelCorrectionDesign{});
    EXPECT_TRUE(ch.delay_ring.empty());
    EXPECT_FALSE(ch.fir.has_value());
    const auto x = random_signal(300, 31);
    EXPECT_EQ(run(ch, x), x);
}

TEST(RoomCorrection, DelayIsCutTo960Samples) {
    // The ring holds one slot more than the delay, so 37 samples need 38 slots. Both 5000 and the
    // largest 64-bit value must land on 960; the latter plus one would wrap to 0, so the cut has
    // to come before the addition.
    const struct {
        std::uint64_t delay;
        std::size_t ring;
        std::size_t samples;
    } cases[] = {{1, 2, 1}, {37, 38, 37}, {960, 961, 960}, {5000, 961, 960},
                 {std::numeric_limits<std::uint64_t>::max(), 961, 960}};
    const auto x = random_signal(3000, 32);
    for (const auto& c : cases) {
        ChannelCorrectionDesign d;
        d.delay = c.delay;
        CorrectionChannel ch = design_correction_kernel(d);
        EXPECT_EQ(ch.delay_ring.size(), c.ring) << c.delay;
        const auto y = run(ch, x);
        for (std::size_t t = 0; t < x.size(); ++t) {
            // Exact equality is right here: the default gain and empty lists leave the samples
            // untouched, so the delay may move them but not change a bit.
            ASSERT_EQ(y[t], t >= c.samples ? x[t - c.samples] : 0.0f) << "delay " << c.delay << " t " << t;
        }
    }
}

TEST(RoomCorrection, NonFiniteSectionsBecomePassThrough) {
    ChannelCorrectionDesign d;
    // The bad value sits in b0, a1 and a2 in turn. The whole section must be replaced, since
    // clearing just the bad coefficient would leave the first section with b0 = 0, which mutes the
    // channel.
    d.sections = {{kNan, 0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, kInf, 0.0f},
                  {1.0f, 0.0f, 0.0f, 0.0f, -kInf}};
    CorrectionChannel ch = design_correction_kernel(d);
    ASSERT_EQ(ch.sections.size(), 3u);
    for (const auto& s : ch.sections) {
        EXPECT_EQ(s.b0, 1.0f);
        EXPECT_EQ(s.b1, 0.0f);
        EXPECT_EQ(s.b2, 0.0f);
        EXPECT_EQ(s.a1, 0.0f);
        EXPECT_EQ(s.a2, 0.0f);
    }
    const auto x = random_signal(200, 33);
    EXPECT_EQ(run(ch, x), x);
}

TEST(RoomCorrection, SectionListsAreCutToTheirLimits) {
    std::vector<BiquadCoeffs> many;
    // b0 carries the index, so reading 39 from the last kept section proves that the first 40
    // survive in order.
    for (int i = 0; i < 50; ++i) many.push_back({static_cast<float>(i), 0.0f, 0.0f, 0.0f, 0.0f});
    ChannelCorrectionDesign d;
    d.sections = many;
    d.second_sections = many;
    CorrectionChannel ch = design_correction_kernel(d);
    ASSERT_EQ(ch.sections.size(), 40u);
    EXPECT_EQ(ch.section_states.size(), 40u);
    EXPECT_EQ(ch.sections[39].b0, 39.0f);
    ASSERT_EQ(ch.second_sections.size(), 8u);
    EXPECT_EQ(ch.second_section_states.size(), 8u);
    EXPECT_EQ(copy_finite_sections(many, 3).size(), 3u);
    EXPECT_TRUE(copy_finite_sections({}, 40).empty());
}

TEST(RoomCorrection, GainSectionsDelayAndFirRunInOrder) {
    // gain 0.5, delay 3, one section y = 0.5x + 0.25x[-1] (b1 via state),
    // FIR {1, 0, -1}: the whole chain is a short linear filter.
    ChannelCorrectionDesign d;
    d.gain = 0.5f;
    d.delay = 3;
    d.sections = {{0.5f, 0.25f, 0.0f, 0.0f, 0.0f}};
    d.fir_taps = {1.0f, 0.0f, -1.0f};
    CorrectionChannel ch = design_correction_kernel(d);
    // Combined impulse response: 0.5 * delay3 * (0.5 + 0.25 z^-1) * (1 - z^-2).
    std::vector<float> h(8, 0.0f);
    // The gain and b0 give 0.5 * 0.5 = 0.25 at the delay of 3, and b1 gives 0.5 * 0.25 = 0.125 one
    // sample later. The FIR's -1 repeats both with the sign flipped two samples on, at 5 and 6.
    h[3] = 0.25f;
    h[4] = 0.125f;
    h[5] = -0.25f;
    h[6] = -0.125f;
    const auto x = random_signal(500, 34);
    const auto y = run(ch, x);
    const auto ref = test::direct_convolution(h, x);
    for (std::size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(y[t], ref[t], 1e-6) << t;
}

TEST(RoomCorrection, FirTapsAreCleanedAndRunWithoutLatency) {
    ChannelCorrectionDesign single;
    single.fir_taps = {1.0f};
    CorrectionChannel unity = design_correction_kernel(single);
    ASSERT_TRUE(unity.fir.has_value());
    // One tap leaves nothing for a tail convolver, so the output can be compared exactly.
    EXPECT_FALSE(unity.fir->tail.has_value());
    const auto x = random_signal(200, 35);
    EXPECT_EQ(run(unity, x), x);

    ChannelCorrectionDesign bad;
    // Non-finite taps count as 0 but keep their place: 0.25 must still act at a lag of 2, not move
    // up to 1.
    bad.fir_taps = {0.5f, kInf, 0.25f, kNan};
    CorrectionChannel ch = design_correction_kernel(bad);
    const auto y = run(ch, x);
    for (std::size_t t = 0; t < x.size(); ++t) {
        const float expected = 0.5f * x[t] + (t >= 2 ? 0.25f * x[t - 2] : 0.0f);
        ASSERT_NEAR(y[t], expected, 1e-6f) << t;
    }
}

TEST(RoomCorrection, LongFirMatchesDirectConvolution) {
    ChannelCorrectionDesign d;
    // With taps within 1/64, the absolute sum of 4000 of them is at most 62.5, which keeps the
    // output small enough for an absolute tolerance of 1e-4.
    d.fir_taps = random_signal(4000, 36, 1.0f / 64.0f);
    CorrectionChannel ch = design_correction_kernel(d);
    const auto x = random_signal(10000, 37);
    const auto y = run(ch, x);
    const auto ref = test::direct_convolution(d.fir_taps, x);
    for (std::size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(y[t], ref[t], 1e-4) << t;
}

TEST(RoomCorrection, NonFiniteGainBecomesOne) {
    for (float g : {kNan, kInf, -kInf}) {
        ChannelCorrectionDesign d;
        d.gain = g;
        CorrectionChannel ch = design_correction_kernel(d);
        EXPECT_EQ(ch.gain, 1.0f);
        EXPECT_EQ(process_room_correction(ch, 0.25f), 0.25f);
    }
}

TEST(RoomCorrection, SectionWithPolesOutsideTheUnitCircleBecomesPassThrough) {
    ChannelCorrectionDesign d;
    // For a complex pair, a2 is the squared pole radius: 1.5 gives about 1.22, and 0.25 gives 0.5.
    // The middle section's numerator equals its denominator, so it is neutral on paper, yet its
    // double pole at 1 still gets it replaced.
    d.sections = {{0.5f, 0.0f, 0.0f, -1.9f, 1.5f},    // poles outside the unit circle
                  {1.0f, -2.0f, 1.0f, -2.0f, 1.0f},   // double pole on it
                  {0.5f, 0.0f, 0.0f, -0.5f, 0.25f}};  // stable: kept
    const CorrectionChannel ch = design_correction_kernel(d);
    ASSERT_EQ(ch.sections.size(), 3u);
    EXPECT_EQ(ch.sections[0].b0, 1.0f);
    EXPECT_EQ(ch.sections[0].a1, 0.0f);
    EXPECT_EQ(ch.sections[1].b0, 1.0f);
    EXPECT_EQ(ch.sections[1].a2, 0.0f);
    EXPECT_EQ(ch.sections[2].b0, 0.5f);
    EXPECT_EQ(ch.sections[2].a2, 0.25f);
}

// Sections that arrive unstable (here installed past the design check) are
// cleared at the output bound, long before they reach infinity.
TEST(RoomCorrection, RunawaySectionsAreClearedAtTheOutputBound) {
    CorrectionChannel ch = design_correction_kernel(ChannelCorrectionDesign{});
    ch.sections = {{1.0f, 0.0f, 0.0f, -1.9f, 1.5f}};
    // The states must match the sections in number, because the design call made none for an empty
    // list.
    ch.section_states.assign(1, BiquadState{});
    // A pole radius of 1.22 doubles the output about every 3.4 samples, so an unchecked section
    // would leave the float range within some 450 samples.
    for (int i = 0; i < 20000; ++i) {
        const float y = process_room_correction(ch, std::sin(0.01f * static_cast<float>(i)));
        // A NaN fails this comparison too.
        ASSERT_LE(std::fabs(y), kFilterOutputBound) << i;
    }
}

// Low cuts designed in single precision, as a correction design could hand
// them over: the stage stays bounded for a full-scale input.
TEST(RoomCorrection, LowCutsAtHighRatesStayBounded) {
    const std::vector<float> x = random_signal(1 << 16, 12);
    for (const auto& c : test::low_cut_cases()) {
        SCOPED_TRACE(testing::Message() << c.freq << " Hz at " << c.rate << " Hz, slope " << c.slope);
        ChannelCorrectionDesign d;
        // The cascade has at most 8 sections, well under the limit of 40, so none is dropped for
        // length.
        d.sections = test::float_high_pass_cascade(c);
        CorrectionChannel ch = design_correction_kernel(d);
        float peak = 0.0f;
        for (float s : x) peak = std::fmax(peak, std::fabs(process_room_correction(ch, s)));
        ASSERT_LT(peak, 10.0f);
    }
}

// One bad sample enters as 0: the FIR's later output stays finite.
TEST(RoomCorrection, OneNonFiniteInputSampleLeavesLaterOutputFinite) {
    ChannelCorrectionDesign d;
    d.fir_taps = random_signal(3000, 13, 0.05f);
    for (float bad : {kNan, kInf, -kInf}) {
        // A new channel for each bad value keeps one case's history out of the next.
        CorrectionChannel ch = design_correction_kernel(d);
        const std::vector<float> x = random_signal(8000, 14);
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The sample at 100 stays in the 3000-tap history until about 3100, so 8000 samples
            // cover its whole stay and the time after it.
            const float y = process_room_correction(ch, i == 100 ? bad : x[i]);
            ASSERT_TRUE(std::isfinite(y)) << i;
        }
    }
}

}  // namespace
}  // namespace kv::dsp
