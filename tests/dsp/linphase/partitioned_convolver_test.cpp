#include "dsp/linphase/partitioned_convolver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../support/convolution_reference.hpp"

namespace kv::dsp {
namespace {

using test::direct_convolution;
using test::random_signal;

std::vector<float> run(PartitionedConvolver& c, const std::vector<float>& x) {
    std::vector<float> y;
    y.reserve(x.size());
    for (float s : x) y.push_back(convolve_sample(c, s));
    return y;
}

std::vector<float> impulse_at(std::size_t tap, std::size_t length) {
    std::vector<float> k(length, 0.0f);
    k[tap] = 1.0f;
    return k;
}

TEST(PartitionedConvolver, ShortKernelIsHeadOnlyDirectForm) {
    const auto k = random_signal(40, 1);
    PartitionedConvolver c = new_partitioned_convolver(k);
    EXPECT_FALSE(c.tail.has_value());
    EXPECT_EQ(c.head_count, 40u);
    const auto x = random_signal(500, 2);
    const auto y = run(c, x);
    const auto ref = direct_convolution(k, x);
    for (std::size_t t = 0; t < x.size(); ++t) EXPECT_NEAR(y[t], ref[t], 1e-5) << t;
    EXPECT_EQ(c.block_position, 0u);  // the block machinery never ran
}

TEST(PartitionedConvolver, ImpulseKernelsDelayByTheirTap) {
    const auto x = random_signal(4000, 3);
    const struct {
        std::size_t tap;
        std::size_t length;
    } cases[] = {{0, 1}, {0, 300}, {63, 64}, {64, 65}, {64, 200}, {100, 129}, {1024, 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tap " << c.tap << " of " << c.length);
        PartitionedConvolver conv = new_partitioned_convolver(impulse_at(c.tap, c.length));
        const auto y = run(conv, x);
        for (std::size_t t = 0; t < x.size(); ++t) {
            const float expected = t >= c.tap ? x[t - c.tap] : 0.0f;
            ASSERT_NEAR(y[t], expected, 2e-6f) << "t " << t;
        }
    }
}

TEST(PartitionedConvolver, LongRandomKernelMatchesDirectConvolution) {
    // 3000 taps: the head plus 46 partitions, the last one partly filled.
    const std::size_t n = 3000;
    const auto k = random_signal(n, 4, 1.0f / std::sqrt(static_cast<float>(n)));
    PartitionedConvolver c = new_partitioned_convolver(k);
    ASSERT_TRUE(c.tail.has_value());
    EXPECT_EQ(c.tail->max_partitions, 46u);
    EXPECT_EQ(c.tail->active_partitions, 46u);
    const auto x = random_signal(12000, 5);
    const auto y = run(c, x);
    const auto ref = direct_convolution(k, x);
    double worst = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) worst = std::max(worst, std::fabs(y[t] - ref[t]));
    EXPECT_LT(worst, 1e-4);
}

TEST(PartitionedConvolver, ReloadWithSamePartitionCountContinuesWithoutGap) {
    // A constant input through a unit impulse at tap 100, then at tap 70: the
    // output stays 1 across the change because the delay line keeps the
    // inputs already heard.
    PartitionedConvolver c = new_partitioned_convolver(impulse_at(100, 200));
    for (int i = 0; i < 1000; ++i) (void)convolve_sample(c, 1.0f);
    load_convolver_kernel(c, impulse_at(70, 200));
    EXPECT_EQ(c.tail->active_partitions, 3u);
    for (int i = 0; i < 300; ++i) ASSERT_NEAR(convolve_sample(c, 1.0f), 1.0f, 1e-6f) << i;
}

TEST(PartitionedConvolver, ReloadWithOtherPartitionCountForgetsEarlierInputs) {
    // Capacity 4 partitions; the reload uses 2. The tail restarts as if the
    // input had been silent before the current block.
    PartitionedConvolver c = new_partitioned_convolver(impulse_at(100, 320));
    for (int i = 0; i < 1000; ++i) (void)convolve_sample(c, 1.0f);  // 1000 = 15 blocks + 40
    ASSERT_EQ(c.block_position, 40u);
    load_convolver_kernel(c, impulse_at(100, 150));
    EXPECT_EQ(c.tail->active_partitions, 2u);
    std::vector<float> y;
    for (int i = 0; i < 400; ++i) y.push_back(convolve_sample(c, 1.0f));
    // Output already computed for this block period plays out (24 samples);
    // the next block saw only the current block's inputs (from sample 960).
    for (int i = 0; i < 24; ++i) EXPECT_NEAR(y[i], 1.0f, 1e-6f) << i;
    for (int t = 1024; t < 1400; ++t) {
        const float expected = t - 100 >= 960 ? 1.0f : 0.0f;
        EXPECT_NEAR(y[t - 1000], expected, 1e-6f) << "t " << t;
    }
}

TEST(PartitionedConvolver, ShortKernelLeavesNothingOfTheOldTail) {
    PartitionedConvolver c = new_partitioned_convolver(std::vector<float>(1000, 0.0f));
    load_convolver_kernel(c, random_signal(300, 14));
    const auto x = random_signal(2000, 15);
    for (std::size_t t = 0; t < 1024; ++t) (void)convolve_sample(c, x[t]);
    const auto short_kernel = random_signal(40, 16);
    load_convolver_kernel(c, short_kernel);
    const auto ref = direct_convolution(short_kernel, x);
    for (std::size_t t = 1024; t < x.size(); ++t) {
        const float y = convolve_sample(c, x[t]);
        // The block already computed with the old tail plays out first.
        if (t < 1024 + kConvolverBlock) continue;
        ASSERT_NEAR(y, ref[t], 1e-5) << t;
    }
}

TEST(PartitionedConvolver, LoadDropsPartitionsBeyondCapacity) {
    PartitionedConvolver c = new_partitioned_convolver(std::vector<float>(200, 0.0f));
    ASSERT_EQ(c.tail->max_partitions, 3u);
    const auto k = random_signal(1000, 6, 0.1f);
    load_convolver_kernel(c, k);
    EXPECT_EQ(c.tail->active_partitions, 3u);
    const auto x = random_signal(2000, 7);
    const auto y = run(c, x);
    const auto ref = direct_convolution(std::vector<float>(k.begin(), k.begin() + 256), x);
    for (std::size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(y[t], ref[t], 1e-4) << t;
}

// A kernel prepared off the audio thread and swapped in gives exactly the
// output of loading it in place, across partition-count changes.
TEST(PartitionedConvolver, SwappedKernelMatchesInPlaceLoadBitForBit) {
    const std::vector<float> zeros(1000, 0.0f);
    PartitionedConvolver in_place = new_partitioned_convolver(zeros);
    PartitionedConvolver swapped = new_partitioned_convolver(zeros);
    const std::size_t capacity = in_place.tail->max_partitions;
    const std::vector<std::vector<float>> kernels = {random_signal(900, 8), random_signal(950, 9),
                                                     random_signal(300, 10), random_signal(40, 11),
                                                     random_signal(1000, 12)};
    const auto x = random_signal(700, 13);
    for (const auto& k : kernels) {
        load_convolver_kernel(in_place, k);
        PreparedConvolverKernel prepared = prepare_convolver_kernel(k, capacity);
        ASSERT_TRUE(swap_convolver_kernel(swapped, prepared));
        for (float s : x) ASSERT_EQ(convolve_sample(in_place, s), convolve_sample(swapped, s));
    }
}

TEST(PartitionedConvolver, SwapRefusesAKernelOfAnotherCapacity) {
    PartitionedConvolver c = new_partitioned_convolver(impulse_at(3, 500));
    PreparedConvolverKernel wrong = prepare_convolver_kernel(impulse_at(0, 500), 3);
    EXPECT_FALSE(swap_convolver_kernel(c, wrong));
    EXPECT_EQ(c.head_taps[3], 1.0f);  // unchanged
    PartitionedConvolver head_only = new_partitioned_convolver(impulse_at(3, 10));
    PreparedConvolverKernel short_kernel = prepare_convolver_kernel(impulse_at(1, 10), 0);
    EXPECT_TRUE(swap_convolver_kernel(head_only, short_kernel));
    EXPECT_EQ(head_only.head_taps[1], 1.0f);
    EXPECT_EQ(head_only.head_taps[3], 0.0f);
}

// One bad sample enters as 0, so it cannot fill the kernel length with NaN:
// the output equals that of a 0 in its place.
TEST(PartitionedConvolver, NonFiniteInputSampleEntersAsZero) {
    const auto k = random_signal(4000, 60, 0.1f);
    const auto x = random_signal(9000, 61);
    std::vector<float> zeroed = x;
    zeroed[77] = 0.0f;
    PartitionedConvolver reference = new_partitioned_convolver(k);
    const auto expected = run(reference, zeroed);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        PartitionedConvolver conv = new_partitioned_convolver(k);
        std::vector<float> with_bad = x;
        with_bad[77] = bad;
        EXPECT_EQ(run(conv, with_bad), expected);
    }
}

}  // namespace
}  // namespace kv::dsp
