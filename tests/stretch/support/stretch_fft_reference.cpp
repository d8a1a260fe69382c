// The stretcher's own scalar FFT as it stood before the stretcher moved to
// the DSP core's transform; the tests compare the two.
#include "stretch_fft_reference.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <utility>

namespace kv::stretch::testing {
namespace {

// Computes radix-2 Fourier transforms in single precision on separate real and imaginary arrays. A
// plan holds the bit-reversal order and twiddle tables for one power-of-two length and is only
// read by the transforms, which work in the caller's arrays. The real transforms treat n samples
// as n/2 complex points, run the complex transform and convert between its result and bins 0 to
// n/2. Nothing is scaled, so a forward and inverse real round trip returns n times the input. A
// bad length or short array prints a message and aborts.
[[noreturn]] void fft_fatal(const char* message) noexcept {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

void require(bool ok, const char* message) noexcept {
    if (!ok) fft_fatal(message);
}

}  // namespace

// Length 1 is valid: the twiddle tables are empty and the transform leaves its single point as it
// is.
ScalarComplexPlan new_scalar_complex_plan(std::size_t m) {
    if (m == 0 || !std::has_single_bit(m)) fft_fatal("FFT length must be a power of two");
    ScalarComplexPlan plan;
    plan.size = m;
    const int bits = std::countr_zero(m);
    plan.bit_reverse.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        std::uint32_t r = 0;
        // Bit b moves to position bits - 1 - b. With m = 8, index 3 (011) becomes 4 + 2 = 6 (110).
        for (int b = 0; b < bits; ++b) r |= static_cast<std::uint32_t>((i >> b) & 1U) << (bits - 1 - b);
        plan.bit_reverse[i] = r;
    }
    plan.cos_table.resize(m / 2);
    plan.sin_table.resize(m / 2);
    for (std::size_t k = 0; k < m / 2; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(m);
        plan.cos_table[k] = static_cast<float>(std::cos(angle));
        plan.sin_table[k] = static_cast<float>(std::sin(angle));
    }
    return plan;
}

ScalarRealPlan new_scalar_real_plan(std::size_t n) {
    if (n < 2 || !std::has_single_bit(n)) fft_fatal("real FFT length must be a power of two ≥ 2");
    ScalarRealPlan plan;
    plan.size = n;
    // With n = 2 this is a length-1 plan and the post tables hold only k = 0, which the
    // recombination loops skip.
    plan.half = new_scalar_complex_plan(n / 2);
    plan.post_cos.resize(n / 4 + 1);
    plan.post_sin.resize(n / 4 + 1);
    for (std::size_t k = 0; k <= n / 4; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        plan.post_cos[k] = static_cast<float>(std::cos(angle));
        plan.post_sin[k] = static_cast<float>(std::sin(angle));
    }
    return plan;
}

// Expects input in bit-reversed order and leaves the result in natural order, in place.
void scalar_complex_fft(const ScalarComplexPlan& plan, std::span<float> re, std::span<float> im,
                 bool inverse) noexcept {
    const std::size_t m = plan.size;
    require(re.size() >= m && im.size() >= m, "FFT arrays are shorter than the plan length");
    const float sign = inverse ? -1.0F : 1.0F;
    for (std::size_t b = 2; b <= m; b *= 2) {
        const std::size_t half = b / 2;
        // Smaller blocks step through the full-length table: with m = 8 and b = 4, i = 1 reads
        // entry 2, an angle of -π/2.
        const std::size_t stride = m / b;
        for (std::size_t start = 0; start < m; start += b) {
            for (std::size_t i = 0; i < half; ++i) {
                const float wr = plan.cos_table[i * stride];
                const float wi = sign * plan.sin_table[i * stride];
                const std::size_t first = start + i;
                const std::size_t second = first + half;
                const float tr = wr * re[second] - wi * im[second];
                const float ti = wr * im[second] + wi * re[second];
                // The second output must be written first, while re[first] and im[first] still
                // hold their old values.
                re[second] = re[first] - tr;
                im[second] = im[first] - ti;
                re[first] += tr;
                im[first] += ti;
            }
        }
    }
}

void scalar_complex_fft_permuted(const ScalarComplexPlan& plan, std::span<float> re, std::span<float> im,
                          bool inverse) noexcept {
    const std::size_t m = plan.size;
    require(re.size() >= m && im.size() >= m, "FFT arrays are shorter than the plan length");
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t j = plan.bit_reverse[i];
        // Each pair is swapped once; without this test the second visit would undo the first.
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    scalar_complex_fft(plan, re, im, inverse);
}

void scalar_real_fft_forward(const ScalarRealPlan& plan, std::span<const float> samples, std::span<float> re,
                      std::span<float> im) noexcept {
    const std::size_t n = plan.size;
    const std::size_t m = n / 2;
    require(samples.size() >= n && re.size() >= m + 1 && im.size() >= m + 1,
            "real FFT arrays are shorter than the plan length");
    // Even samples as real parts, odd ones as imaginary parts, loaded
    // straight into bit-reversed order.
    for (std::size_t i = 0; i < m; ++i) {
        // With n = 8, slot 1 takes point 2, which is samples 4 and 5.
        const std::size_t r = plan.half.bit_reverse[i];
        re[i] = samples[2 * r];
        im[i] = samples[2 * r + 1];
    }
    scalar_complex_fft(plan.half, re, im, false);
    const float z0r = re[0];
    const float z0i = im[0];
    // Bins 0 and m are the sum and difference of the even and odd totals, both real. Samples {3,
    // 1} give 4 and 2.
    re[m] = z0r - z0i;
    im[m] = 0.0F;
    re[0] = z0r + z0i;
    im[0] = 0.0F;
    // Bins k and M − k come from Z[k] and Z[M − k] together.
    for (std::size_t k = 1; k <= n / 4; ++k) {
        const std::size_t j = m - k;
        // All four values are read first because both bins are overwritten below. At k = n/4 the
        // two bins are the same one, and both writes give the conjugate of Z[k], up to rounding.
        const float ar = re[k], ai = im[k], br = re[j], bi = im[j];
        const float er = 0.5F * (ar + br);
        const float ei = 0.5F * (ai - bi);
        // The odd part is (Z[k] − conj(Z[M − k])) / 2i; dividing by i is what swaps the real and
        // imaginary differences.
        const float orr = 0.5F * (ai + bi);
        const float oi = -0.5F * (ar - br);
        const float wr = plan.post_cos[k], wi = plan.post_sin[k];
        const float tr = wr * orr - wi * oi;
        const float ti = wr * oi + wi * orr;
        re[k] = er + tr;
        im[k] = ei + ti;
        re[j] = er - tr;
        im[j] = -(ei - ti);
    }
}

// Uses re and im as working space, so the caller's spectrum is lost. The imaginary parts of bins 0
// and m are ignored.
void scalar_real_fft_inverse(const ScalarRealPlan& plan, std::span<float> re, std::span<float> im,
                      std::span<float> samples) noexcept {
    const std::size_t n = plan.size;
    const std::size_t m = n / 2;
    require(samples.size() >= n && re.size() >= m + 1 && im.size() >= m + 1,
            "real FFT arrays are shorter than the plan length");
    const float x0 = re[0];
    const float xm = re[m];
    // Continuing the two-sample case, bins 4 and 2 give 6 and 2, which is twice {3, 1}.
    re[0] = x0 + xm;
    im[0] = x0 - xm;
    // The reverse recombination without the halves, so the result comes
    // out N times the signal.
    for (std::size_t k = 1; k <= n / 4; ++k) {
        const std::size_t j = m - k;
        const float ar = re[k], ai = im[k], br = re[j], bi = -im[j];  // b = conj(X[M − k])
        const float er = ar + br;
        const float ei = ai + bi;
        const float dr = ar - br;
        const float di = ai - bi;
        // O = (X[k] − conj(X[M − k])) · conj(W^k)
        const float wr = plan.post_cos[k], wi = -plan.post_sin[k];
        const float orr = dr * wr - di * wi;
        const float oi = dr * wi + di * wr;
        // Z[k] = E + i·O, Z[M − k] = conj(E) + i·conj(O)
        re[k] = er - oi;
        im[k] = ei + orr;
        re[j] = er + oi;
        im[j] = -ei + orr;
    }
    // The recombined points are in natural order, so the permuting variant is needed. It adds a
    // factor of m to the 2 from the omitted halves.
    scalar_complex_fft_permuted(plan.half, re, im, true);
    for (std::size_t i = 0; i < m; ++i) {
        samples[2 * i] = re[i];
        samples[2 * i + 1] = im[i];
    }
}

}  // namespace kv::stretch::testing
