/*
 * Checks the power-of-two FFT in single and double precision: its plan tables, the complex
 * transform on split real and imaginary arrays, the processor-specific paths and the real-input
 * transform. A plan is built for one length and then passed with the data to a transform that
 * overwrites the complex arrays, so inputs needed later are copied first. Neither direction
 * scales, so a forward and inverse pair multiplies by n. Accuracy is checked in a chain: the
 * double-precision transform is held to a direct DFT, then serves as the reference for the larger
 * lengths and for the real transform.
 */
#include "dsp/fft/fft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace kv::dsp {
namespace {

TEST(FftPlan, BitReversalTable) {
    const FftPlan p8 = new_fft_plan(8);
    // Each index has its log2(n) bits reversed. With three bits, 1 = 001 becomes 100 = 4 and 3 =
    // 011 becomes 110 = 6.
    EXPECT_EQ(p8.bit_reverse, (std::vector<std::size_t>{0, 4, 2, 6, 1, 5, 3, 7}));
    EXPECT_EQ(p8.n, 8u);
    const FftPlan p1024 = new_fft_plan(1024);
    // With ten bits, index 1 moves to the top bit, 512, and index 3 to the top two bits, 512 + 256
    // = 768.
    EXPECT_EQ(p1024.bit_reverse[1], 512u);
    EXPECT_EQ(p1024.bit_reverse[3], 768u);
    EXPECT_EQ(new_fft_plan_f64(8).bit_reverse, p8.bit_reverse);
}

TEST(FftPlan, TwiddleTablesHoldHalfLengthAndStartAtOneMinusZero) {
    const FftPlan p = new_fft_plan(16);
    // Half the length is enough, because the twiddle at k + n/2 is the negative of the one at k.
    ASSERT_EQ(p.cos_table.size(), 8u);
    ASSERT_EQ(p.sin_table.size(), 8u);
    EXPECT_EQ(p.cos_table[0], 1.0f);
    EXPECT_EQ(p.sin_table[0], 0.0f);
    // Zero times a negative constant is -0, and the sine keeps that sign. The equality above
    // treats -0 and 0 as equal, so only signbit can tell them apart.
    EXPECT_TRUE(std::signbit(p.sin_table[0]));
    // theta_k in single precision: (k * -6.2831855f) / n.
    const float theta3 = (3.0f * -6.2831855f) / 16.0f;
    // Exact equality fixes the order of operations too: multiply by k first, then divide by n, all
    // in float. Another order could round to a neighbouring value.
    EXPECT_EQ(p.cos_table[3], std::cos(theta3));
    EXPECT_EQ(p.sin_table[3], std::sin(theta3));
    const FftPlan64 q = new_fft_plan_f64(16);
    // The double table must be computed in double from the start. Widening the float table would
    // miss this value from about the eighth digit on.
    EXPECT_EQ(q.cos_table[3], std::cos((3.0 * -6.283185307179586) / 16.0));
    EXPECT_TRUE(std::signbit(q.sin_table[0]));
}

TEST(FftPlanDeathTest, RefusesLengthsThatAreNotPowersOfTwo) {
    // 1 is a power of two but lies below the minimum of 2; 0, 6 and 1000 are not powers of two.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{6}}) {
        EXPECT_DEATH((void)new_fft_plan(n), "FFT length must be a power of two ≥ 2") << n;
        EXPECT_DEATH((void)new_fft_plan_f64(n), "FFT length must be a power of two ≥ 2") << n;
    }
}

TEST(FftTransformDeathTest, ShortArraysStopInsteadOfOverrunning) {
    const FftPlan p = new_fft_plan(16);
    // Only the imaginary array is short, by one element, so a check of the real array alone would
    // let this call through.
    std::vector<float> re(16), im(15);
    EXPECT_DEATH(fft_transform(p, re, im, false), "shorter");
}

TEST(FftTransform, LengthTwoIsOneButterfly) {
    const FftPlan p = new_fft_plan(2);
    std::vector<float> re{3.0f, 5.0f}, im{1.0f, -2.0f};
    fft_transform(p, re, im, false);
    // The outputs are the sum and the difference: 3 + 5 = 8 and 3 - 5 = -2, and for the imaginary
    // parts 1 + -2 = -1 and 1 - -2 = 3. These small integers are exact in float, so equality is
    // fair.
    EXPECT_EQ(re, (std::vector<float>{8.0f, -2.0f}));
    EXPECT_EQ(im, (std::vector<float>{-1.0f, 3.0f}));
}

TEST(FftTransform, ImpulsesGiveFlatAndRotatingSpectra) {
    constexpr std::size_t n = 64;
    const FftPlan p = new_fft_plan(n);
    std::vector<float> re(n, 0.0f), im(n, 0.0f);
    re[0] = 1.0f;
    fft_transform(p, re, im, false);
    for (std::size_t m = 0; m < n; ++m) {
        // An impulse at index 0 meets only the factor 1, so each bin is exactly 1 with no rounding
        // to allow for.
        EXPECT_EQ(re[m], 1.0f);
        EXPECT_EQ(im[m], 0.0f);
    }
    // The transform worked in place, so both arrays now hold the flat spectrum and must be cleared
    // before the second impulse.
    std::fill(re.begin(), re.end(), 0.0f);
    std::fill(im.begin(), im.end(), 0.0f);
    re[1] = 1.0f;
    fft_transform(p, re, im, false);
    for (std::size_t m = 0; m < n; ++m) {
        // An impulse at index 1 gives bin m the value e^(-2πim/n), which pins the sign of the
        // forward exponent. At m = 16 the angle is -π/2, so the bin is 0 - 1i; a wrong sign would
        // give +1i.
        const double a = -2.0 * std::numbers::pi * static_cast<double>(m) / n;
        EXPECT_NEAR(re[m], std::cos(a), 1e-6) << m;
        EXPECT_NEAR(im[m], std::sin(a), 1e-6) << m;
    }
}

TEST(FftTransform, CosineLandsInItsTwoBins) {
    constexpr std::size_t n = 256;
    const FftPlan p = new_fft_plan(n);
    std::vector<float> re(n), im(n, 0.0f);
    for (std::size_t j = 0; j < n; ++j) {
        re[j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 3.0 * j / n));
    }
    fft_transform(p, re, im, false);
    for (std::size_t m = 0; m < n; ++m) {
        // A real cosine of amplitude 1 splits evenly between bin 3 and its mirror, 256 - 3 = 253,
        // with n/2 = 128 in each.
        const double expect = (m == 3 || m == n - 3) ? n / 2.0 : 0.0;
        EXPECT_NEAR(re[m], expect, 1e-3) << m;
        EXPECT_NEAR(im[m], 0.0, 1e-3) << m;
    }
}

TEST(FftTransform, MatchesDirectDftInBothPrecisions) {
    constexpr std::size_t n = 128;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> xr(n), xi(n);
    for (std::size_t j = 0; j < n; ++j) {
        xr[j] = dist(rng);
        xi[j] = dist(rng);
    }
    for (bool inverse : {false, true}) {
        // The inverse differs from the forward transform only in the sign of the exponent; no 1/n
        // factor is expected.
        const double sign = inverse ? 1.0 : -1.0;
        // The float copies are rounded from the double inputs while the reference sum uses the
        // unrounded ones, so the single-precision tolerance also covers this rounding.
        std::vector<float> fr(xr.begin(), xr.end()), fi(xi.begin(), xi.end());
        std::vector<double> dr = xr, di = xi;
        fft_transform(new_fft_plan(n), fr, fi, inverse);
        fft_transform_f64(new_fft_plan_f64(n), dr, di, inverse);
        for (std::size_t m = 0; m < n; ++m) {
            double sr = 0.0, si = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                // The factor repeats every n steps of j * m, so the remainder keeps the angle
                // within one turn and the reference accurate. For j = m = 127 the product 16129
                // leaves 1.
                const double a = sign * 2.0 * std::numbers::pi * static_cast<double>(j * m % n) / n;
                // This is the complex product of the input with cos a + i sin a, split into its
                // real part here and its imaginary part on the next line.
                sr += xr[j] * std::cos(a) - xi[j] * std::sin(a);
                si += xr[j] * std::sin(a) + xi[j] * std::cos(a);
            }
            EXPECT_NEAR(fr[m], sr, 2e-4) << m;
            EXPECT_NEAR(fi[m], si, 2e-4) << m;
            EXPECT_NEAR(dr[m], sr, 1e-11) << m;
            EXPECT_NEAR(di[m], si, 1e-11) << m;
        }
    }
}

TEST(FftTransform, RoundTripReturnsNTimesTheInputForEverySize) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t n = 2; n <= 65536; n *= 2) {
        const FftPlan p = new_fft_plan(n);
        const FftPlan64 p64 = new_fft_plan_f64(n);
        std::vector<float> xr(n), xi(n);
        for (std::size_t j = 0; j < n; ++j) {
            xr[j] = dist(rng);
            xi[j] = dist(rng);
        }
        for (bool forward_first : {true, false}) {
            std::vector<float> re = xr, im = xi;
            // The last argument selects the inverse, so forward_first = true runs forward then
            // inverse, and false runs the pair the other way round. Both orders must give n times
            // the input.
            fft_transform(p, re, im, !forward_first);
            fft_transform(p, re, im, forward_first);
            // The double run starts from the float inputs, which widen exactly, so its result can
            // be compared with the same xr and xi.
            std::vector<double> dr(xr.begin(), xr.end()), di(xi.begin(), xi.end());
            fft_transform_f64(p64, dr, di, !forward_first);
            fft_transform_f64(p64, dr, di, forward_first);
            double worst = 0.0, worst64 = 0.0;
            // n is a power of two, so 1/n is exact and the scaling adds no error of its own.
            const double scale = 1.0 / static_cast<double>(n);
            for (std::size_t j = 0; j < n; ++j) {
                worst = std::max({worst, std::abs(re[j] * scale - xr[j]), std::abs(im[j] * scale - xi[j])});
                worst64 = std::max({worst64, std::abs(dr[j] * scale - xr[j]), std::abs(di[j] * scale - xi[j])});
            }
            // The input's peak is 1, so these are relative errors.
            EXPECT_LT(worst, 1e-5) << "n=" << n;
            EXPECT_LT(worst64, 1e-12) << "n=" << n;
        }
    }
}

// The vector paths do the scalar butterflies (only zero signs may differ,
// which == ignores), so the values must agree exactly.
TEST(FftTransform, VectorPathsMatchTheScalarPathExactly) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // The path is the outer loop because GTEST_SKIP below leaves the whole test. avx2 is thus
    // compared at every length before a missing avx512 can end the run.
    for (const auto path : {detail::FftPath::avx2, detail::FftPath::avx512}) {
        for (std::size_t n = 16; n <= 16384; n *= 2) {
            const FftPlan p = new_fft_plan(n);
            std::vector<float> re(n), im(n);
            for (std::size_t j = 0; j < n; ++j) {
                re[j] = dist(rng);
                im[j] = dist(rng);
            }
            for (bool inverse : {false, true}) {
                std::vector<float> ar = re, ai = im, br = re, bi = im;
                if (!detail::fft_transform_on_path(p, ar, ai, inverse, path)) {
                    GTEST_SKIP() << "processor lacks this vector path";
                }
                // The scalar path must run on any processor, so a refusal here is a failure and
                // not a reason to skip.
                ASSERT_TRUE(detail::fft_transform_on_path(p, br, bi, inverse, detail::FftPath::scalar));
                for (std::size_t j = 0; j < n; ++j) {
                    ASSERT_EQ(ar[j], br[j]) << "path " << int(path) << " n=" << n << " j=" << j;
                    ASSERT_EQ(ai[j], bi[j]) << "path " << int(path) << " n=" << n << " j=" << j;
                }
            }
        }
    }
}

// Every single-precision path against a double-precision reference, 16 to
// 16,384 points, both directions: the direct DFT up to 4,096 points, the
// double-precision transform (itself held to the DFT above) beyond. Errors
// are relative to the largest bin. A path the processor lacks is skipped.
TEST(FftTransform, EveryPathMatchesADoublePrecisionReference) {
    struct Row {
        detail::FftPath path;
        // The shortest length at which the row's path is tried; radix4 starts at 64 and the others
        // at 16.
        std::size_t min_n;
    };
    const Row rows[] = {{detail::FftPath::scalar, 16},
                        {detail::FftPath::avx2, 16},
                        {detail::FftPath::avx512, 16},
                        {detail::FftPath::radix4, 64}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (std::size_t n = 16; n <= 16384; n *= 2) {
        const FftPlan p = new_fft_plan(n);
        std::vector<double> xr(n), xi(n);
        for (std::size_t j = 0; j < n; ++j) {
            xr[j] = dist(rng);
            xi[j] = dist(rng);
        }
        // One turn of cosines and sines is computed once per length, so the direct DFT below looks
        // its factors up instead of calling cos and sin n * n times.
        std::vector<double> cs(n), sn(n);
        for (std::size_t k = 0; k < n; ++k) {
            cs[k] = std::cos(2.0 * std::numbers::pi * double(k) / double(n));
            sn[k] = std::sin(2.0 * std::numbers::pi * double(k) / double(n));
        }
        for (bool inverse : {false, true}) {
            std::vector<double> wr(n), wi(n);
            // The direct sum costs n * n steps, about 17 million per direction at 4,096 points and
            // 268 million at 16,384, which is why longer lengths use the fast reference.
            if (n <= 4096) {
                const double sign = inverse ? 1.0 : -1.0;
                for (std::size_t m = 0; m < n; ++m) {
                    double sr = 0.0, si = 0.0;
                    for (std::size_t j = 0; j < n; ++j) {
                        // The table covers one turn, so the index wraps: with n = 16, j = 5 and m
                        // = 7, 35 becomes 3.
                        const std::size_t k = j * m % n;
                        // Reversing the direction negates the sine and leaves the cosine, so sign
                        // appears only on the sine terms.
                        sr += xr[j] * cs[k] - sign * xi[j] * sn[k];
                        si += sign * xr[j] * sn[k] + xi[j] * cs[k];
                    }
                    wr[m] = sr;
                    wi[m] = si;
                }
            } else {
                wr = xr;
                wi = xi;
                fft_transform_f64(new_fft_plan_f64(n), wr, wi, inverse);
            }
            double peak = 0.0;
            for (std::size_t m = 0; m < n; ++m) peak = std::max(peak, std::hypot(wr[m], wi[m]));
            for (const Row& row : rows) {
                if (n < row.min_n) continue;
                std::vector<float> fr(xr.begin(), xr.end()), fi(xi.begin(), xi.end());
                // A missing path moves on to the next row instead of skipping the test, so the
                // remaining paths are still checked.
                if (!detail::fft_transform_on_path(p, fr, fi, inverse, row.path)) continue;
                double worst = 0.0;
                for (std::size_t m = 0; m < n; ++m) {
                    worst = std::max({worst, std::abs(fr[m] - wr[m]), std::abs(fi[m] - wi[m])});
                }
                EXPECT_LT(worst / peak, 1e-6)
                    << "path " << int(row.path) << " n=" << n << " inverse=" << inverse;
            }
        }
    }
}

// Where the processor has the radix-4 path, fft_transform takes it.
TEST(FftTransform, TakesTheRadix4PathWhereTheProcessorHasIt) {
    for (std::size_t n : {std::size_t{64}, std::size_t{2048}, std::size_t{8192}}) {
        const FftPlan p = new_fft_plan(n);
        std::vector<float> re(n), im(n);
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (std::size_t j = 0; j < n; ++j) {
            re[j] = dist(rng);
            im[j] = dist(rng);
        }
        std::vector<float> ar = re, ai = im;
        // ar and ai are transformed by the named path and re and im by the default choice below,
        // both from the same input and both as inverse.
        if (!detail::fft_transform_on_path(p, ar, ai, true, detail::FftPath::radix4)) {
            GTEST_SKIP() << "processor lacks AVX2 with FMA";
        }
        fft_transform(p, re, im, true);
        // Exact equality stands in for asking which path ran, since differently arranged
        // butterflies would be expected to round some values differently.
        EXPECT_EQ(re, ar) << n;
        EXPECT_EQ(im, ai) << n;
    }
}

TEST(FftTransform, LeavesElementsPastTheLengthAlone) {
    const FftPlan p = new_fft_plan(32);
    // The two arrays exceed the plan length by different amounts, 8 and 5, so neither tail can be
    // covered by a shared size.
    std::vector<float> re(40, 0.5f), im(37, -0.25f);
    fft_transform(p, re, im, false);
    for (std::size_t j = 32; j < re.size(); ++j) EXPECT_EQ(re[j], 0.5f);
    for (std::size_t j = 32; j < im.size(); ++j) EXPECT_EQ(im[j], -0.25f);
    // Bin 0 is the sum of the first 32 values, 32 * 0.5 = 16; including the tail would give 20.
    EXPECT_EQ(re[0], 16.0f);
}

// The generator is seeded on each call, so the same length and seed give the same samples.
std::vector<float> real_noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// The real transform against the double-precision complex one, every size
// from 2 to 16384: bins within 2e-6 of the largest bin, bins 0 and n/2 real,
// and the inverse back to n times the input.
TEST(FftReal, MatchesTheComplexTransformAndRoundTrips) {
    for (std::size_t n = 2; n <= 16384; n *= 2) {
        const FftRealPlan plan = new_fft_real_plan(n);
        const std::vector<float> x = real_noise(n, static_cast<unsigned>(n));
        std::vector<double> wr(x.begin(), x.end()), wi(n, 0.0);
        fft_transform_f64(new_fft_plan_f64(n), wr, wi, false);
        // Real input makes the upper bins mirror the lower ones, so n/2 + 1 bins hold the whole
        // spectrum. The fill of 9 exposes a bin that is never written.
        std::vector<float> re(n / 2 + 1, 9.0f), im(n / 2 + 1, 9.0f);
        fft_real_forward(plan, x, re, im);
        double peak = 0.0, worst = 0.0;
        for (std::size_t k = 0; k <= n / 2; ++k) peak = std::max(peak, std::hypot(wr[k], wi[k]));
        for (std::size_t k = 0; k <= n / 2; ++k) {
            worst = std::max({worst, std::abs(re[k] - wr[k]), std::abs(im[k] - wi[k])});
        }
        EXPECT_LT(worst / peak, 2e-6) << "n=" << n;
        // In bins 0 and n/2 each factor is 1 or -1, so a real input leaves no imaginary part and
        // exact zero is required.
        EXPECT_EQ(im[0], 0.0f) << "n=" << n;
        EXPECT_EQ(im[n / 2], 0.0f) << "n=" << n;

        std::vector<float> back(n);
        fft_real_inverse(plan, re, im, back);
        double err = 0.0;
        for (std::size_t j = 0; j < n; ++j) err = std::max(err, std::abs(back[j] / double(n) - x[j]));
        EXPECT_LT(err, 1e-5) << "n=" << n;  // the input's peak is 1
    }
}

TEST(FftReal, SmallestLengthsAndAnImpulse) {
    const FftRealPlan two = new_fft_real_plan(2);
    std::vector<float> x{3.0f, 5.0f}, re(2), im(2), back(2);
    fft_real_forward(two, x, re, im);
    // Bin 0 is 3 + 5 and bin 1 is 3 - 5. The inverse then gives 8 - 2 = 6 and 8 + 2 = 10, twice
    // the input.
    EXPECT_EQ(re, (std::vector<float>{8.0f, -2.0f}));
    EXPECT_EQ(im, (std::vector<float>{0.0f, 0.0f}));
    fft_real_inverse(two, re, im, back);
    EXPECT_EQ(back, (std::vector<float>{6.0f, 10.0f}));

    // An impulse at index 1 rotates: bin k = e^(-2πik/n).
    constexpr std::size_t n = 64;
    std::vector<float> imp(n, 0.0f);
    imp[1] = 1.0f;
    std::vector<float> r(n / 2 + 1), i(n / 2 + 1);
    fft_real_forward(new_fft_real_plan(n), imp, r, i);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        const double a = -2.0 * std::numbers::pi * double(k) / double(n);
        EXPECT_NEAR(r[k], std::cos(a), 1e-6) << k;
        // The sine of -π computed in double is tiny but not zero, so the last bin's expected value
        // is written as a plain 0.
        EXPECT_NEAR(i[k], k == n / 2 ? 0.0 : std::sin(a), 1e-6) << k;
    }
}

TEST(FftRealDeathTest, BadLengthsAndShortArraysStop) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{6}}) {
        EXPECT_DEATH((void)new_fft_real_plan(n), "FFT length must be a power of two ≥ 2") << n;
    }
    const FftRealPlan p = new_fft_real_plan(16);
    // Length 16 needs 16 samples and 16/2 + 1 = 9 bins. im and short_x are each one short, and
    // each call below passes just one short array.
    std::vector<float> x(16), re(9), im(8), short_x(15);
    EXPECT_DEATH(fft_real_forward(p, x, re, im), "shorter");
    std::vector<float> im9(9);
    EXPECT_DEATH(fft_real_forward(p, short_x, re, im9), "shorter");
    EXPECT_DEATH(fft_real_inverse(p, re, im, x), "shorter");
}

}  // namespace
}  // namespace kv::dsp
