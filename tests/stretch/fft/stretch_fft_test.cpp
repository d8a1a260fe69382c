/*
 * Measures the stretcher's real and complex FFTs against a direct DFT in double precision and
 * against a scalar reference FFT. A real spectrum has n/2 + 1 bins, held in separate re and im
 * arrays, and neither inverse is scaled, so a round trip returns n times the input. The complex
 * transforms overwrite their arrays: complex_fft_permuted takes samples in natural order, while
 * complex_fft expects them already bit-reversed. Plans are made once per length and reused for
 * both directions.
 */
#include "stretch/fft/stretch_fft.hpp"

#include "stretch/support/stretch_fft_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace kv::stretch {
namespace {

using Spectrum = std::vector<std::complex<double>>;

// Sums every input for every bin, which is slow but has no stages in which errors could hide. The
// exponent is negative for the forward transform and positive for the inverse, with no division by
// n in either.
Spectrum naive_dft(const std::vector<std::complex<double>>& x, bool inverse) {
    const std::size_t n = x.size();
    Spectrum out(n);
    const double sign = inverse ? 1.0 : -1.0;
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // The phase repeats every n steps, so k * j is reduced first and the angle stays below
            // one turn. At n = 4096 the product reaches 16,769,025, and an angle that large would
            // lose precision.
            sum += x[j] * std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(k * j % n) /
                                              static_cast<double>(n));
        }
        out[k] = sum;
    }
    return out;
}

// The generator is seeded on each call, so a given length and seed repeat the same samples within
// one standard library; the distribution's exact values may differ between libraries.
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0F, 1.0F);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

TEST(StretchFft, RealForwardMatchesTheDftAndInverseReturnsNTimesTheInput) {
    for (const std::size_t n : {2U, 4U, 8U, 64U, 1024U, 4096U}) {
        const StretchFftPlan plan = new_stretch_fft_plan(n);
        const std::vector<float> x = noise(n, static_cast<std::uint32_t>(n));
        std::vector<std::complex<double>> cx(x.begin(), x.end());
        const Spectrum want = naive_dft(cx, false);
        std::vector<float> re(n / 2 + 1), im(n / 2 + 1);
        real_fft_forward(plan, x, re, im);
        // Each bin adds up n samples, so the allowed error grows with n: 4e-6 at n = 2 and about
        // 0.008 at n = 4096.
        const double tol = 2e-6 * static_cast<double>(n);
        for (std::size_t k = 0; k <= n / 2; ++k) {
            EXPECT_NEAR(re[k], want[k].real(), tol) << "n " << n << " bin " << k;
            EXPECT_NEAR(im[k], want[k].imag(), tol) << "n " << n << " bin " << k;
        }
        // The first and last bins of a real signal have no imaginary part. Exact zero is required
        // here, not merely a small rounding residue.
        EXPECT_EQ(im[0], 0.0F);
        EXPECT_EQ(im[n / 2], 0.0F);
        std::vector<float> back(n);
        real_fft_inverse(plan, re, im, back);
        for (std::size_t i = 0; i < n; ++i) {
            // The inverse leaves out the 1/n factor, so the input is scaled up for the comparison.
            EXPECT_NEAR(back[i], static_cast<float>(n) * x[i], tol) << "n " << n << " sample " << i;
        }
    }
}

TEST(StretchFft, ImpulseGivesAFlatSpectrumAndTwoPointsAreSumAndDifference) {
    const StretchFftPlan plan = new_stretch_fft_plan(16);
    std::vector<float> x(16, 0.0F);
    x[0] = 1.0F;
    std::vector<float> re(9), im(9);
    real_fft_forward(plan, x, re, im);
    for (std::size_t k = 0; k <= 8; ++k) {
        EXPECT_NEAR(re[k], 1.0F, 1e-6F);
        EXPECT_NEAR(im[k], 0.0F, 1e-6F);
    }
    const StretchFftPlan two = new_stretch_fft_plan(2);
    std::vector<float> pair{3.0F, 5.0F}, r2(2), i2(2);
    real_fft_forward(two, pair, r2, i2);
    // Bin 0 is 3 + 5 and bin 1 is 3 - 5. Both are exact in float, so no tolerance is needed.
    EXPECT_EQ(r2[0], 8.0F);
    EXPECT_EQ(r2[1], -2.0F);
}

TEST(StretchFft, ComplexTransformsMatchTheDftBothWays) {
    // A complex plan may have length 1, where the transform is the identity; the real transform
    // starts at 2.
    for (const std::size_t m : {1U, 8U, 512U, 2048U}) {
        const StretchComplexFftPlan plan = new_complex_fft_plan(m);
        const std::vector<float> a = noise(m, 7), b = noise(m, 9);
        std::vector<std::complex<double>> cx(m);
        for (std::size_t i = 0; i < m; ++i) cx[i] = {a[i], b[i]};
        for (const bool inverse : {false, true}) {
            const Spectrum want = naive_dft(cx, inverse);
            // Fresh copies are needed in each direction because the transform writes its result
            // over its input.
            std::vector<float> re = a, im = b;
            complex_fft_permuted(plan, re, im, inverse);
            // The cached form exists for this one length, and it must give the same bits as a plan
            // made by the caller, not just close values.
            if (m == 2048) {
                std::vector<float> cre = a, cim = b;
                cached_complex_fft_2048(cre, cim, inverse);
                EXPECT_EQ(cre, re);
                EXPECT_EQ(cim, im);
            }
            // The constant term gives the shortest lengths some slack: at m = 1 the limit is 3e-6,
            // and at 2048 it is about 0.0041.
            const double tol = 2e-6 * static_cast<double>(m) + 1e-6;
            for (std::size_t k = 0; k < m; ++k) {
                ASSERT_NEAR(re[k], want[k].real(), tol) << m << " " << inverse << " " << k;
                ASSERT_NEAR(im[k], want[k].imag(), tol) << m << " " << inverse << " " << k;
            }
        }
    }
}

// The stretcher now runs the DSP core's transform; against the scalar FFT
// it used to carry, spectra agree within 1e-6 of their largest bin and
// resynthesised frames (divided by N, as the stretcher does) within 1e-6.
TEST(StretchFft, CoreTransformsMatchThePreviousScalarFft) {
    for (std::size_t n = 2; n <= 8192; n *= 2) {
        const StretchFftPlan plan = new_stretch_fft_plan(n);
        const testing::ScalarRealPlan old = testing::new_scalar_real_plan(n);
        const std::vector<float> x = noise(n, static_cast<std::uint32_t>(n + 5));
        std::vector<float> re(n / 2 + 1), im(n / 2 + 1), ore(n / 2 + 1), oim(n / 2 + 1);
        real_fft_forward(plan, x, re, im);
        testing::scalar_real_fft_forward(old, x, ore, oim);
        double peak = 0.0, worst = 0.0;
        for (std::size_t k = 0; k <= n / 2; ++k) {
            // The largest bin of the reference sets the scale. Judging each bin against its own
            // size would fail on bins near zero, where ordinary rounding is large by comparison.
            peak = std::max(peak, std::hypot(double(ore[k]), double(oim[k])));
            worst = std::max({worst, std::abs(double(re[k]) - ore[k]), std::abs(double(im[k]) - oim[k])});
        }
        EXPECT_LE(worst, 1e-6 * peak) << "n " << n;

        std::vector<float> y(n), oy(n);
        real_fft_inverse(plan, re, im, y);
        // Each inverse receives the spectrum of its own forward transform, so the difference
        // between frames includes the errors of both steps.
        testing::scalar_real_fft_inverse(old, ore, oim, oy);
        double frame = 0.0;
        // Dividing by n brings the frames back to sample level, so the limit of 1e-6 is relative
        // to full scale at every length.
        for (std::size_t i = 0; i < n; ++i) frame = std::max(frame, std::abs(double(y[i]) - oy[i]) / double(n));
        EXPECT_LE(frame, 1e-6) << "n " << n;
    }
    for (const std::size_t m : {1U, 2U, 16U, 2048U}) {
        const StretchComplexFftPlan plan = new_complex_fft_plan(m);
        const testing::ScalarComplexPlan old = testing::new_scalar_complex_plan(m);
        const std::vector<float> a = noise(m, 11), b = noise(m, 13);
        for (const bool inverse : {false, true}) {
            std::vector<float> re = a, im = b, ore = a, oim = b;
            complex_fft_permuted(plan, re, im, inverse);
            testing::scalar_complex_fft_permuted(old, ore, oim, inverse);
            double peak = 0.0, worst = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                peak = std::max(peak, std::hypot(double(ore[k]), double(oim[k])));
                worst = std::max({worst, std::abs(double(re[k]) - ore[k]), std::abs(double(im[k]) - oim[k])});
            }
            EXPECT_LE(worst, 1e-6 * peak) << "m " << m << " inverse " << inverse;
            // The pre-permuted form gives the same values from bit-reversed input.
            std::vector<float> pr(m), pi(m);
            for (std::size_t i = 0; i < m; ++i) {
                // With 16 points, index 1 (0001) goes to slot 8 (1000). Reversing bits twice
                // restores the index, so writing through the table gives the same order as reading
                // through it.
                pr[old.bit_reverse[i]] = a[i];
                pi[old.bit_reverse[i]] = b[i];
            }
            complex_fft(plan, pr, pi, inverse);
            // Equality is exact because the two forms may differ only in who reorders the input;
            // the arithmetic after that has to be identical.
            EXPECT_EQ(pr, re) << "m " << m;
            EXPECT_EQ(pi, im) << "m " << m;
        }
    }
}

TEST(StretchFftDeathTest, PlansOfBadLengthsStopTheProcess) {
    // Each statement runs in a child process, and its error output is searched for the text.
    // Length 1 is a power of two but is still refused for real input, while the complex plan
    // refuses 0 and 6.
    EXPECT_DEATH((void)new_stretch_fft_plan(3), "real FFT length must be a power of two");
    EXPECT_DEATH((void)new_stretch_fft_plan(1), "real FFT length must be a power of two");
    EXPECT_DEATH((void)new_complex_fft_plan(0), "FFT length must be a power of two");
    EXPECT_DEATH((void)new_complex_fft_plan(6), "FFT length must be a power of two");
}

}  // namespace
}  // namespace kv::stretch
