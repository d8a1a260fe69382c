#include "dsp/fft/fft_any.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace kv::dsp {
namespace {

// The transform by its definition, in double precision, angles reduced
// exactly so the reference itself stays accurate at every length.
void direct_dft(const std::vector<float>& re, const std::vector<float>& im, bool inverse, std::vector<double>& out_re,
                std::vector<double>& out_im) {
    const std::size_t n = re.size();
    out_re.assign(n, 0.0);
    out_im.assign(n, 0.0);
    const double sign = inverse ? 1.0 : -1.0;
    std::vector<double> c(n), s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double angle = sign * 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        c[i] = std::cos(angle);
        s[i] = std::sin(angle);
    }
    for (std::size_t k = 0; k < n; ++k) {
        double sr = 0.0, si = 0.0;
        std::size_t turn = 0;  // j·k mod n
        for (std::size_t j = 0; j < n; ++j) {
            sr += re[j] * c[turn] - im[j] * s[turn];
            si += re[j] * s[turn] + im[j] * c[turn];
            turn += k;
            if (turn >= n) turn -= n;
        }
        out_re[k] = sr;
        out_im[k] = si;
    }
}

struct Signal {
    std::vector<float> re, im;
};

Signal random_complex(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0F, 1.0F);
    Signal s{std::vector<float>(n), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        s.re[i] = d(rng);
        s.im[i] = d(rng);
    }
    return s;
}

const std::size_t kLengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 15, 45, 49, 97, 1000, 1024, 6144, 7680, 4096 * 3 + 7};

// Bin error relative to the input's energy (a bin's own scale is √energy).
double relative_error(const Signal& x, const Signal& y, const std::vector<double>& want_re,
                      const std::vector<double>& want_im) {
    double energy = 0.0, err = 0.0;
    for (std::size_t i = 0; i < x.re.size(); ++i) {
        energy += static_cast<double>(x.re[i]) * x.re[i] + static_cast<double>(x.im[i]) * x.im[i];
        const double dr = y.re[i] - want_re[i], di = y.im[i] - want_im[i];
        err = std::max(err, std::sqrt(dr * dr + di * di));
    }
    return err / std::sqrt(energy);
}

// Lengths with a prime factor above 5 run the chirp-z convolution in single
// precision; these take each shape of its convolution (2^c points, and 3,
// 5, 9 and 15 rows of 2^c), both directions, against the direct transform
// in double. The bound is what single-precision rounding gives, well inside
// the 1e-5 of the input's scale the spectrogram callers need.
TEST(FftAny, SinglePrecisionChirpMatchesTheDirectTransform) {
    // 7: 16 points; 131: 5 × 64; 521: 9 × 128; 641: 3 × 512; 769: 15 × 128;
    // 4099: 9 × 1024.
    for (const std::size_t n : {7, 131, 521, 641, 769, 4099}) {
        FftAnyPlan plan = new_fft_any_plan(n);
        ASSERT_TRUE(plan.chirp) << n;
        ASSERT_FALSE(plan.chirp_f64) << n;
        for (const bool inverse : {false, true}) {
            const Signal x = random_complex(n, static_cast<unsigned>(3 * n + (inverse ? 1 : 0)));
            std::vector<double> want_re, want_im;
            direct_dft(x.re, x.im, inverse, want_re, want_im);
            Signal y = x;
            fft_any_transform(plan, y.re, y.im, inverse);
            EXPECT_LE(relative_error(x, y, want_re, want_im), 2e-6) << "n " << n << (inverse ? " inverse" : " forward");
        }
    }
}

// Beyond kFftAnyChirpF32MaxLength the convolution runs in double. A sparse
// input keeps the direct transform cheap at such a length.
TEST(FftAny, LongLengthsWithLargePrimeFactorsRunTheChirpInDouble) {
    constexpr std::size_t n = 65537;  // prime
    static_assert(n > kFftAnyChirpF32MaxLength);
    FftAnyPlan plan = new_fft_any_plan(n);
    ASSERT_TRUE(plan.chirp_f64);
    const std::size_t at[] = {0, 1, 4097, 30000, 65536};
    const float val_re[] = {0.5F, -1.0F, 0.25F, 0.75F, -0.5F};
    const float val_im[] = {0.0F, 0.5F, -0.75F, 0.125F, 1.0F};
    for (const bool inverse : {false, true}) {
        Signal x{std::vector<float>(n, 0.0F), std::vector<float>(n, 0.0F)};
        for (std::size_t i = 0; i < 5; ++i) {
            x.re[at[i]] = val_re[i];
            x.im[at[i]] = val_im[i];
        }
        std::vector<double> want_re(n, 0.0), want_im(n, 0.0);
        const double sign = inverse ? 1.0 : -1.0;
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t i = 0; i < 5; ++i) {
                const std::size_t turn = (at[i] * k) % n;
                const double a = sign * 2.0 * std::numbers::pi * static_cast<double>(turn) / static_cast<double>(n);
                want_re[k] += val_re[i] * std::cos(a) - val_im[i] * std::sin(a);
                want_im[k] += val_re[i] * std::sin(a) + val_im[i] * std::cos(a);
            }
        }
        Signal y = x;
        fft_any_transform(plan, y.re, y.im, inverse);
        EXPECT_LE(relative_error(x, y, want_re, want_im), 2e-6) << (inverse ? "inverse" : "forward");
    }
}

// Smooth lengths whose columns fill whole vectors, leave a tail, or are
// fewer than one vector, and whose rows take one or several passes.
TEST(FftAny, SmoothLengthsWithEveryColumnShape) {
    for (const std::size_t n : {9, 25, 48, 75, 90, 360, 405, 1200, 2880, 3072, 5120}) {
        for (const bool inverse : {false, true}) {
            const Signal x = random_complex(n, static_cast<unsigned>(5 * n + (inverse ? 1 : 0)));
            std::vector<double> want_re, want_im;
            direct_dft(x.re, x.im, inverse, want_re, want_im);
            FftAnyPlan plan = new_fft_any_plan(n);
            Signal y = x;
            fft_any_transform(plan, y.re, y.im, inverse);
            EXPECT_LE(relative_error(x, y, want_re, want_im), 2e-6) << "n " << n << (inverse ? " inverse" : " forward");
        }
    }
}

TEST(FftAny, MatchesTheDirectTransformAtEveryLength) {
    for (const std::size_t n : kLengths) {
        for (const bool inverse : {false, true}) {
            const Signal x = random_complex(n, static_cast<unsigned>(n * 2 + (inverse ? 1 : 0)));
            std::vector<double> want_re, want_im;
            direct_dft(x.re, x.im, inverse, want_re, want_im);
            FftAnyPlan plan = new_fft_any_plan(n);
            Signal y = x;
            fft_any_transform(plan, y.re, y.im, inverse);
            double energy = 0.0, err = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                energy += static_cast<double>(x.re[i]) * x.re[i] + static_cast<double>(x.im[i]) * x.im[i];
                const double dr = y.re[i] - want_re[i], di = y.im[i] - want_im[i];
                err = std::max(err, std::sqrt(dr * dr + di * di));
            }
            // Error per bin relative to the input's energy (the bins' own
            // scale is √(n·energy/n) = √energy).
            EXPECT_LE(err / std::sqrt(energy), 1e-6 * std::sqrt(static_cast<double>(n)))
                << "n " << n << (inverse ? " inverse" : " forward");
        }
    }
}

TEST(FftAny, ForwardThenInverseGivesNTimesTheInput) {
    for (const std::size_t n : kLengths) {
        const Signal x = random_complex(n, static_cast<unsigned>(n + 11));
        FftAnyPlan plan = new_fft_any_plan(n);
        Signal y = x;
        fft_any_transform(plan, y.re, y.im, false);
        fft_any_transform(plan, y.re, y.im, true);
        const float scale = static_cast<float>(n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NEAR(y.re[i], scale * x.re[i], 1e-5F * scale) << n << " at " << i;
            ASSERT_NEAR(y.im[i], scale * x.im[i], 1e-5F * scale) << n << " at " << i;
        }
    }
}

TEST(FftAny, ElementsBeyondTheLengthAndRepeatedUseOfOnePlan) {
    for (const std::size_t n : {std::size_t{6}, std::size_t{7}}) {
        FftAnyPlan plan = new_fft_any_plan(n);
        Signal a = random_complex(n, 3);
        a.re.push_back(42.0F);
        a.im.push_back(-42.0F);
        Signal b = a;
        fft_any_transform(plan, a.re, a.im, false);
        fft_any_transform(plan, a.re, a.im, false);  // the work space is reused
        fft_any_transform(plan, b.re, b.im, false);
        fft_any_transform(plan, b.re, b.im, false);
        EXPECT_EQ(a.re, b.re);
        EXPECT_EQ(a.re[n], 42.0F);
        EXPECT_EQ(a.im[n], -42.0F);
    }
}

TEST(FftAny, AnImpulseGivesAFlatSpectrum) {
    for (const std::size_t n : {std::size_t{6144}, std::size_t{97}}) {
        FftAnyPlan plan = new_fft_any_plan(n);
        std::vector<float> re(n, 0.0F), im(n, 0.0F);
        re[0] = 1.0F;
        fft_any_transform(plan, re, im, false);
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_NEAR(re[k], 1.0F, 1e-5F) << n << " bin " << k;
            ASSERT_NEAR(im[k], 0.0F, 1e-5F) << n << " bin " << k;
        }
    }
}

}  // namespace
}  // namespace kv::dsp
