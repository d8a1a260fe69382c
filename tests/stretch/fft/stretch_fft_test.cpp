#include "stretch/fft/stretch_fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace kv::stretch {
namespace {

using Spectrum = std::vector<std::complex<double>>;

Spectrum naive_dft(const std::vector<std::complex<double>>& x, bool inverse) {
    const std::size_t n = x.size();
    Spectrum out(n);
    const double sign = inverse ? 1.0 : -1.0;
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            sum += x[j] * std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(k * j % n) /
                                              static_cast<double>(n));
        }
        out[k] = sum;
    }
    return out;
}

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
        const double tol = 2e-6 * static_cast<double>(n);
        for (std::size_t k = 0; k <= n / 2; ++k) {
            EXPECT_NEAR(re[k], want[k].real(), tol) << "n " << n << " bin " << k;
            EXPECT_NEAR(im[k], want[k].imag(), tol) << "n " << n << " bin " << k;
        }
        EXPECT_EQ(im[0], 0.0F);
        EXPECT_EQ(im[n / 2], 0.0F);
        std::vector<float> back(n);
        real_fft_inverse(plan, re, im, back);
        for (std::size_t i = 0; i < n; ++i) {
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
    EXPECT_EQ(r2[0], 8.0F);
    EXPECT_EQ(r2[1], -2.0F);
}

TEST(StretchFft, ComplexTransformsMatchTheDftBothWays) {
    for (const std::size_t m : {1U, 8U, 512U, 2048U}) {
        const StretchComplexFftPlan plan = new_complex_fft_plan(m);
        const std::vector<float> a = noise(m, 7), b = noise(m, 9);
        std::vector<std::complex<double>> cx(m);
        for (std::size_t i = 0; i < m; ++i) cx[i] = {a[i], b[i]};
        for (const bool inverse : {false, true}) {
            const Spectrum want = naive_dft(cx, inverse);
            std::vector<float> re = a, im = b;
            complex_fft_permuted(plan, re, im, inverse);
            if (m == 2048) {
                std::vector<float> cre = a, cim = b;
                cached_complex_fft_2048(cre, cim, inverse);
                EXPECT_EQ(cre, re);
                EXPECT_EQ(cim, im);
            }
            const double tol = 2e-6 * static_cast<double>(m) + 1e-6;
            for (std::size_t k = 0; k < m; ++k) {
                ASSERT_NEAR(re[k], want[k].real(), tol) << m << " " << inverse << " " << k;
                ASSERT_NEAR(im[k], want[k].imag(), tol) << m << " " << inverse << " " << k;
            }
        }
    }
}

TEST(StretchFftDeathTest, PlansOfBadLengthsStopTheProcess) {
    EXPECT_DEATH((void)new_stretch_fft_plan(3), "real FFT length must be a power of two");
    EXPECT_DEATH((void)new_stretch_fft_plan(1), "real FFT length must be a power of two");
    EXPECT_DEATH((void)new_complex_fft_plan(0), "FFT length must be a power of two");
    EXPECT_DEATH((void)new_complex_fft_plan(6), "FFT length must be a power of two");
}

}  // namespace
}  // namespace kv::stretch
