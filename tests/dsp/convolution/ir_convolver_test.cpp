/*
 * Checks an FIR convolver that splits a long impulse response into a head, an optional middle
 * stage and an optional tail stage. Most tests build a convolver, push a signal through it one
 * sample at a time and compare the output with direct convolution, with the response itself or
 * with a second convolver. Two tests call the block routine of the middle stage directly. The
 * convolver carries its history between calls, so tests that compare whole runs start each one
 * from a new or reset instance.
 */
#include "dsp/convolution/ir_convolver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../support/convolution_reference.hpp"

namespace kv::dsp {
namespace {

using test::direct_convolution;
using test::random_signal;

// Output t belongs to input t, with no latency removed, so callers can compare it index by index
// with a reference. The state stays in c afterwards, and a second call would continue the same
// stream.
std::vector<float> run_convolver(IrConvolver& c, const std::vector<float>& x) {
    std::vector<float> y;
    y.reserve(x.size());
    for (float s : x) y.push_back(fir_process_sample(c, s));
    return y;
}

TEST(IrConvolver, BlockMustBeAPowerOfTwo) {
    const std::vector<float> ir(10, 0.5f);
    // Zero is in the rejected list because it has no set bit, while 1 is accepted as the smallest
    // power of two.
    for (std::size_t b : {0u, 3u, 100u, 1000u}) {
        const auto c = new_convolver(ir, b);
        ASSERT_FALSE(c.has_value()) << b;
        EXPECT_EQ(c.error().message, "block must be a power of two");
    }
    for (std::size_t b : {1u, 2u, 128u, 4096u}) EXPECT_TRUE(new_convolver(ir, b).has_value()) << b;
}

TEST(IrConvolver, StagesFollowTheResponseLength) {
    const struct {
        std::size_t n;
        std::size_t block;
        bool middle;
        bool tail;
    } cases[] = {{100, 128, false, false}, {128, 128, false, false}, {129, 128, true, false},
                 {1024, 128, true, false}, {1025, 128, true, true},  {1500, 1024, false, true},
                 {3000, 2048, false, true}, {2048, 2048, false, false}};
    // The head takes the first block taps. A middle stage appears when taps remain and the block
    // is below 1024, and a tail when the response is longer than both the block and 1024. So 1025
    // taps at block 128 need both, while 1500 taps at block 1024 go straight from head to tail.
    for (const auto& c : cases) {
        auto conv = new_convolver(std::vector<float>(c.n, 0.1f), c.block);
        ASSERT_TRUE(conv.has_value());
        EXPECT_EQ(conv->middle.has_value(), c.middle) << c.n << "/" << c.block;
        EXPECT_EQ(conv->tail.has_value(), c.tail) << c.n << "/" << c.block;
        EXPECT_EQ(conv->head_length, std::min(c.n, c.block));
    }
}

TEST(IrConvolver, UnitImpulseReproducesTheResponseAcrossTheSeams) {
    const auto ir = random_signal(3000, 41);
    auto conv = new_convolver(ir, 128);
    ASSERT_TRUE(conv.has_value());
    // The run is 1000 samples longer than the response, so it also shows that the output returns
    // to zero after the last tap.
    std::vector<float> x(4000, 0.0f);
    x[0] = 1.0f;
    const auto y = run_convolver(*conv, x);
    for (std::size_t t = 0; t < y.size(); ++t) {
        ASSERT_NEAR(y[t], t < ir.size() ? ir[t] : 0.0f, 2e-6f) << t;
    }
}

// Long random responses through head, middle and tail against direct
// convolution, for several block lengths (including ones at and beyond the
// tail's 1024).
TEST(IrConvolver, LongRandomResponseMatchesDirectConvolution) {
    const std::size_t n = 6000;
    const auto ir = random_signal(n, 42, 1.0f / std::sqrt(static_cast<float>(n)));
    const auto x = random_signal(16000, 43);
    const auto ref = direct_convolution(ir, x);
    // The blocks 1024 and 2048 have no middle stage, as in the table of stages above, so the tail
    // must join directly onto the head there.
    for (std::size_t b : {1u, 64u, 128u, 1024u, 2048u}) {
        auto conv = new_convolver(ir, b);
        ASSERT_TRUE(conv.has_value());
        const auto y = run_convolver(*conv, x);
        double worst = 0.0;
        for (std::size_t t = 0; t < x.size(); ++t) worst = std::max(worst, std::fabs(y[t] - ref[t]));
        EXPECT_LT(worst, 1e-4) << "block " << b;
    }
}

TEST(IrConvolver, EmptyResponseIsSilent) {
    auto conv = new_convolver(std::vector<float>{}, 128);
    ASSERT_TRUE(conv.has_value());
    EXPECT_FALSE(conv->middle.has_value());
    EXPECT_FALSE(conv->tail.has_value());
    // Exact equality is right here: without taps there is no rounding error to allow for.
    for (const float y : run_convolver(*conv, random_signal(3000, 43))) ASSERT_EQ(y, 0.0f);
}

// With 77 taps and a block of 128 the head holds the entire response, so neither block stage takes
// part.
TEST(IrConvolver, ShortResponseIsAPlainFir) {
    const auto ir = random_signal(77, 44);
    auto conv = new_convolver(ir, 128);
    ASSERT_TRUE(conv.has_value());
    const auto x = random_signal(1000, 45);
    const auto y = run_convolver(*conv, x);
    const auto ref = direct_convolution(ir, x);
    for (std::size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(y[t], ref[t], 1e-5) << t;
}

TEST(IrConvolver, ResetClearsEveryBufferAndPosition) {
    const auto ir = random_signal(2500, 46, 0.05f);
    auto fresh = new_convolver(ir, 128);
    auto used = new_convolver(ir, 128);
    ASSERT_TRUE(fresh.has_value() && used.has_value());
    // 1777 samples are 13 blocks of 128 plus 113, so the reset arrives with a block partly filled.
    for (float s : random_signal(1777, 47)) (void)fir_process_sample(*used, s);
    reset_convolver(*used);
    const auto x = random_signal(3000, 48);
    // Equal state and equal input give bit-identical floats, so no tolerance is used. A leftover
    // sample or a shifted block position would show up as a difference.
    EXPECT_EQ(run_convolver(*used, x), run_convolver(*fresh, x));
}

TEST(IrConvolver, BlockStageWritesTheNextBlockPeriod) {
    // The middle stage of a response whose only non-zero tap is tap b holds
    // a unit impulse at its own tap 0: the output written after each input
    // block is that block itself, to be played during the next block.
    std::vector<float> ir(300, 0.0f);
    ir[64] = 1.0f;
    auto conv = new_convolver(ir, 64);
    ASSERT_TRUE(conv.has_value() && conv->middle.has_value());
    ConvolverStage& stage = *conv->middle;
    const auto a = random_signal(64, 49);
    const auto b = random_signal(64, 50);
    // The fill of 7 shows that the stage overwrites its output; if it added to it, out[i] would be
    // a[i] + 7.
    std::vector<float> out(64, 7.0f);
    convolver_process_block(stage, a, out);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_NEAR(out[i], a[i], 1e-6f);
    // The second output must be b alone, with nothing of a left over from the overlap between
    // blocks.
    convolver_process_block(stage, b, out);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_NEAR(out[i], b[i], 1e-6f);
}

// One bad sample enters as 0, so it cannot fill the response length (head,
// middle and tail) with NaN: the output equals that of a 0 in its place.
TEST(IrConvolver, NonFiniteInputSampleEntersAsZero) {
    const auto ir = random_signal(3000, 51, 0.1f);
    const auto x = random_signal(6000, 52);
    std::vector<float> zeroed = x;
    zeroed[100] = 0.0f;
    auto reference = new_convolver(ir, 128);
    ASSERT_TRUE(reference.has_value());
    const auto expected = run_convolver(*reference, zeroed);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto conv = new_convolver(ir, 128);
        ASSERT_TRUE(conv.has_value());
        std::vector<float> with_bad = x;
        with_bad[100] = bad;
        // NaN compares unequal to everything, itself included, so this equality also proves that
        // no NaN reached the output.
        EXPECT_EQ(run_convolver(*conv, with_bad), expected);
    }
}

TEST(IrConvolver, BlockStageTakesNonFiniteInputAsZero) {
    std::vector<float> ir(300, 0.0f);
    ir[64] = 1.0f;
    // Tap 200 is tap 136 of the middle stage, so sample 10 of the first block is heard again at
    // 146, which is index 18 of the third output block.
    ir[200] = 0.5f;
    auto conv = new_convolver(ir, 64);
    ASSERT_TRUE(conv.has_value() && conv->middle.has_value());
    std::vector<float> a = random_signal(64, 53);
    a[10] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> out(64, 0.0f);
    convolver_process_block(*conv->middle, a, out);
    EXPECT_NEAR(out[10], 0.0f, 1e-6f);
    // The middle stage covers taps 64 to 299, or 236 taps, so four more blocks of 64 carry the bad
    // block through its whole history.
    for (int block = 0; block < 4; ++block) {
        convolver_process_block(*conv->middle, random_signal(64, 54 + block), out);
        for (float y : out) ASSERT_TRUE(std::isfinite(y)) << block;
    }
}

}  // namespace
}  // namespace kv::dsp
