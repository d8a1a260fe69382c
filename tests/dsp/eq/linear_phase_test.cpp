/*
 * Tests the design of linear-phase EQ kernels and their use in a block's two convolvers. In-place
 * design writes into the block's kernel and kernel_length, and a separate update call then hands
 * the result to the convolvers. The offline path has a designer build a standalone result, which
 * an install call moves into a block without that update. Expected values come from the EQ's own
 * response function, from a plain delay, or from running both paths side by side.
 */
#include "dsp/eq/linear_phase.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

#include "../support/convolution_reference.hpp"

namespace kv::dsp {
namespace {

using test::random_signal;

// Builds one enabled bell band. Gain is in dB, so 0 gives a band that changes nothing; type is
// stored as a byte, hence the cast.
EqBandParams bell(float freq, float gain, float q) {
    EqBandParams p;
    p.type = static_cast<std::uint8_t>(EqType::bell);
    p.freq = freq;
    p.gain = gain;
    p.q = q;
    p.enabled = 1;
    return p;
}

// Evaluates the Fourier sum of the first n taps at the single frequency f, in double precision.
// Taking the magnitude drops the phase of the kernel's delay, so the result compares directly with
// eq_response_db. n must not exceed the size of k.
double kernel_response_db(const std::vector<float>& k, std::size_t n, double f, double rate) {
    std::complex<double> acc{0.0, 0.0};
    const double w = 2.0 * std::numbers::pi * f / rate;
    for (std::size_t j = 0; j < n; ++j) acc += static_cast<double>(k[j]) * std::polar(1.0, -w * double(j));
    return 20.0 * std::log10(std::abs(acc));
}

TEST(LinearPhaseKernel, QualitySelectsTheKernelLength) {
    EXPECT_EQ(linear_phase_kernel_length(0), 1024u);
    EXPECT_EQ(linear_phase_kernel_length(1), 2048u);
    EXPECT_EQ(linear_phase_kernel_length(2), 4096u);
    EXPECT_EQ(linear_phase_kernel_length(3), 8192u);
    // Qualities past 3 get the longest kernel: 200 gives 8192, just as 3 does.
    EXPECT_EQ(linear_phase_kernel_length(200), 8192u);
}

TEST(LinearPhaseKernel, FreshBlockDelaysBy1024Samples) {
    LinearPhaseKernelBlock b = new_linear_phase_kernel_block();
    EXPECT_EQ(b.kernel_length, 2048u);
    EXPECT_EQ(b.convolvers[0].tail->max_partitions, 127u);
    EXPECT_EQ(b.convolvers[0].tail->active_partitions, 31u);
    const auto x = random_signal(3000, 21);
    for (std::size_t t = 0; t < x.size(); ++t) {
        // The fresh kernel is a unit impulse at its centre, 2048 / 2 = 1024, so the first 1024
        // outputs are silent and x[0] comes out at t = 1024.
        const float expected = t >= 1024 ? x[t - 1024] : 0.0f;
        ASSERT_NEAR(convolve_sample(b.convolvers[0], x[t]), expected, 2e-6f) << t;
        ASSERT_NEAR(convolve_sample(b.convolvers[1], x[t]), expected, 2e-6f) << t;
    }
}

TEST(LinearPhaseKernel, NoBandDesignsAWindowedImpulseAtTheCentre) {
    LinearPhaseKernelBlock b = new_linear_phase_kernel_block();
    for (unsigned q = 0; q < 4; ++q) {
        ASSERT_TRUE(design_linear_phase_kernel(b, q, {}, 0, 48000.0f));
        const std::size_t n = linear_phase_kernel_length(q);
        EXPECT_EQ(b.kernel_length, n);
        EXPECT_NEAR(b.kernel[n / 2], 1.0f, 1e-6f);
        // Runs over the whole buffer, not just n taps, so anything left beyond the current length
        // fails too. The centre moves with quality: tap 512 at quality 0, tap 4096 at quality 3.
        for (std::size_t j = 0; j < b.kernel.size(); ++j) {
            if (j == n / 2) continue;
            ASSERT_NEAR(b.kernel[j], 0.0f, 1e-6f) << "quality " << q << " tap " << j;
        }
    }
}

TEST(LinearPhaseKernel, ZeroDecibelBandAndZeroRateDesignAsExpected) {
    LinearPhaseKernelBlock none = new_linear_phase_kernel_block();
    LinearPhaseKernelBlock flat = new_linear_phase_kernel_block();
    const EqBandParams zero = bell(1000.0f, 0.0f, 1.0f);
    ASSERT_TRUE(design_linear_phase_kernel(none, 1, {}, 0, 48000.0f));
    ASSERT_TRUE(design_linear_phase_kernel(flat, 1, std::span(&zero, 1), 1, 48000.0f));
    // Compared without tolerance: a 0 dB band must give the same taps as no band at all.
    EXPECT_EQ(none.kernel, flat.kernel);

    // A rate of 0 designs at 48000.
    const EqBandParams boost = bell(3000.0f, 6.0f, 2.0f);
    LinearPhaseKernelBlock at_rate = new_linear_phase_kernel_block();
    LinearPhaseKernelBlock at_zero = new_linear_phase_kernel_block();
    ASSERT_TRUE(design_linear_phase_kernel(at_rate, 2, std::span(&boost, 1), 1, 48000.0f));
    ASSERT_TRUE(design_linear_phase_kernel(at_zero, 2, std::span(&boost, 1), 1, 0.0f));
    EXPECT_EQ(at_rate.kernel, at_zero.kernel);
}

TEST(LinearPhaseKernel, KernelIsSymmetricAndFollowsTheBandResponse) {
    LinearPhaseKernelBlock b = new_linear_phase_kernel_block();
    const std::vector<EqBandParams> bands = {bell(1000.0f, 6.0f, 1.0f), bell(8000.0f, -4.0f, 2.0f)};
    ASSERT_TRUE(design_linear_phase_kernel(b, 3, bands, 2, 48000.0f));
    const std::size_t n = b.kernel_length;
    // Symmetry about n / 2 is what makes the phase linear. With n = 8192 the pairs run from 4095
    // and 4097 out to 1 and 8191; tap 0 has no partner, as its mirror would be tap 8192.
    for (std::size_t j = 1; j < n / 2; ++j) ASSERT_NEAR(b.kernel[n / 2 - j], b.kernel[n / 2 + j], 1e-6f);
    for (double f : {200.0, 1000.0, 3000.0, 8000.0, 15000.0}) {
        EXPECT_NEAR(kernel_response_db(b.kernel, n, f, 48000.0),
                    eq_response_db(bands, 2, static_cast<float>(f), 48000.0f), 0.1)
            << f << " Hz";
    }
    // Only the first n bands count.
    LinearPhaseKernelBlock one = new_linear_phase_kernel_block();
    // Both bands are passed with a count of 1, so the -4 dB bell at 8000 Hz must leave no trace
    // there. n still fits because quality 3 is used again.
    ASSERT_TRUE(design_linear_phase_kernel(one, 3, bands, 1, 48000.0f));
    EXPECT_NEAR(kernel_response_db(one.kernel, n, 8000.0, 48000.0),
                eq_response_db(bands, 1, 8000.0f, 48000.0f), 0.1);
}

TEST(LinearPhaseKernel, ShorterDesignZeroesTheRestOfTheKernel) {
    LinearPhaseKernelBlock b = new_linear_phase_kernel_block();
    const EqBandParams boost = bell(500.0f, 9.0f, 0.5f);
    // The long design fills 8192 taps first, so the 1024-tap design after it has old values to
    // clear.
    ASSERT_TRUE(design_linear_phase_kernel(b, 3, std::span(&boost, 1), 1, 48000.0f));
    ASSERT_TRUE(design_linear_phase_kernel(b, 0, std::span(&boost, 1), 1, 48000.0f));
    EXPECT_EQ(b.kernel_length, 1024u);
    for (std::size_t j = 1024; j < b.kernel.size(); ++j) ASSERT_EQ(b.kernel[j], 0.0f) << j;
}

TEST(LinearPhaseKernel, NonFiniteDesignKeepsTheInstalledKernel) {
    LinearPhaseKernelBlock b = new_linear_phase_kernel_block();
    const EqBandParams boost = bell(500.0f, 6.0f, 1.0f);
    ASSERT_TRUE(design_linear_phase_kernel(b, 2, std::span(&boost, 1), 1, 48000.0f));
    update_linear_phase_kernel(b);
    const std::vector<float> before = b.kernel;
    // Eight stable +120 dB bells: 960 dB overflows the kernel. (One bell of
    // such a gain has poles on the unit circle in single precision, so it
    // has no usable design and would count as 0 dB.)
    std::vector<EqBandParams> absurd(8, bell(500.0f, 120.0f, 1.0f));
    // 960 dB is a factor of 10^48, past the float limit of about 3.4 * 10^38. Asking for quality 3
    // on a block at quality 2 means a half-applied failure would also show as a length of 8192
    // instead of 4096.
    EXPECT_FALSE(design_linear_phase_kernel(b, 3, absurd, absurd.size(), 48000.0f));
    EXPECT_EQ(b.kernel, before);
    EXPECT_EQ(b.kernel_length, 4096u);
    update_linear_phase_kernel(b);
    // 5000 samples outlast the 4096 taps, so every tap contributes to the checked output.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(std::isfinite(convolve_sample(b.convolvers[0], 0.5f)));

    LinearPhaseDesigner designer = new_linear_phase_designer();
    LinearPhaseDesign failed = design_linear_phase_offline(designer, 3, absurd, absurd.size(), 48000.0f);
    EXPECT_FALSE(failed.valid);
    EXPECT_FALSE(install_linear_phase_design(b, failed));
    EXPECT_EQ(b.kernel, before);
}

// The design made on another thread and installed by swap produces exactly
// the output of designing and updating in place, through quality changes
// (which change the partition count and clear the delay line) and
// same-length redesigns (which keep it).
TEST(LinearPhaseKernel, OfflineDesignInstalledBySwapMatchesInPlaceDesign) {
    LinearPhaseKernelBlock in_place = new_linear_phase_kernel_block();
    LinearPhaseKernelBlock swapped = new_linear_phase_kernel_block();
    LinearPhaseDesigner designer = new_linear_phase_designer();
    const std::vector<std::vector<EqBandParams>> settings = {
        {bell(1000.0f, 6.0f, 1.0f)},
        {bell(1000.0f, 6.0f, 1.0f), bell(120.0f, -8.0f, 0.7f)},
        {bell(5000.0f, 3.0f, 4.0f)},
    };
    // Step by step: settings 0 at quality 1, settings 1 at the same length, settings 2 at 8192
    // taps, then settings 0 again at 1024.
    const unsigned qualities[] = {1, 1, 3, 0};
    const auto x = random_signal(9000, 22);
    std::size_t step = 0;
    for (unsigned q : qualities) {
        const auto& bands = settings[step % settings.size()];
        ++step;
        ASSERT_TRUE(design_linear_phase_kernel(in_place, q, bands, bands.size(), 44100.0f));
        update_linear_phase_kernel(in_place);

        LinearPhaseDesign design;
        std::thread worker([&] {
            design = design_linear_phase_offline(designer, q, bands, bands.size(), 44100.0f);
        });
        // The worker writes design by reference, so the join has to come before the install reads
        // it.
        worker.join();
        ASSERT_TRUE(install_linear_phase_design(swapped, design));
        EXPECT_EQ(in_place.kernel, swapped.kernel);
        EXPECT_EQ(in_place.kernel_length, swapped.kernel_length);
        // The convolvers carry their state from one step to the next, so a difference in how the
        // two paths keep or clear it breaks the exact match. 9000 samples also cover the longest
        // kernel.
        for (float s : x) {
            ASSERT_EQ(convolve_sample(in_place.convolvers[0], s), convolve_sample(swapped.convolvers[0], s));
            // The negated input gives the second convolver a different history from the first.
            ASSERT_EQ(convolve_sample(in_place.convolvers[1], -s),
                      convolve_sample(swapped.convolvers[1], -s));
        }
    }
}

TEST(LinearPhaseKernel, InstallRefusesADesignForAnotherCapacity) {
    LinearPhaseKernelBlock b = new_linear_phase_kernel_block();
    LinearPhaseDesigner designer = new_linear_phase_designer();
    const EqBandParams boost = bell(500.0f, 6.0f, 1.0f);
    // The trailing 15 replaces the default capacity used by the other tests. The design itself is
    // valid, so the refusal below comes from the mismatch with the block and not from a failed
    // design.
    LinearPhaseDesign design = design_linear_phase_offline(designer, 1, std::span(&boost, 1), 1, 48000.0f, 15);
    ASSERT_TRUE(design.valid);
    const std::vector<float> before = b.kernel;
    EXPECT_FALSE(install_linear_phase_design(b, design));
    EXPECT_EQ(b.kernel, before);
}

}  // namespace
}  // namespace kv::dsp
