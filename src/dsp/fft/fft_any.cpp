#include "dsp/fft/fft_any.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/fft/detail/fft_kernels.hpp"

namespace kv::dsp {
namespace {

using detail::fft_fatal;

// Radices in the order the stages run: fours first (fewest passes), then
// the leftover two, threes and fives. Returns false when another prime
// factor remains.
bool factor_small(std::size_t n, std::vector<std::size_t>& radices) {
    while (n % 4 == 0) {
        radices.push_back(4);
        n /= 4;
    }
    if (n % 2 == 0) {
        radices.push_back(2);
        n /= 2;
    }
    for (const std::size_t r : {std::size_t{3}, std::size_t{5}}) {
        while (n % r == 0) {
            radices.push_back(r);
            n /= r;
        }
    }
    return n == 1;
}

// One DFT of R points in registers; the inverse turns the rotations the
// other way.
template <std::size_t R, bool Inv>
inline void butterfly(float* xr, float* xi) noexcept {
    if constexpr (R == 2) {
        const float ar = xr[0], ai = xi[0];
        xr[0] = ar + xr[1];
        xi[0] = ai + xi[1];
        xr[1] = ar - xr[1];
        xi[1] = ai - xi[1];
    } else if constexpr (R == 3) {
        constexpr float s = (Inv ? -1.0F : 1.0F) * 0.866025403784438646763723170752936183F;
        const float tr = xr[1] + xr[2], ti = xi[1] + xi[2];
        const float dr = xr[1] - xr[2], di = xi[1] - xi[2];
        const float br = xr[0] - 0.5F * tr, bi = xi[0] - 0.5F * ti;
        xr[0] += tr;
        xi[0] += ti;
        // y1 = b − i·s·d, y2 = b + i·s·d
        xr[1] = br + s * di;
        xi[1] = bi - s * dr;
        xr[2] = br - s * di;
        xi[2] = bi + s * dr;
    } else if constexpr (R == 4) {
        const float t0r = xr[0] + xr[2], t0i = xi[0] + xi[2];
        const float t1r = xr[0] - xr[2], t1i = xi[0] - xi[2];
        const float t2r = xr[1] + xr[3], t2i = xi[1] + xi[3];
        const float dr = xr[1] - xr[3], di = xi[1] - xi[3];
        // t3 = d·(−i) forward, d·(+i) inverse
        const float t3r = Inv ? -di : di;
        const float t3i = Inv ? dr : -dr;
        xr[0] = t0r + t2r;
        xi[0] = t0i + t2i;
        xr[2] = t0r - t2r;
        xi[2] = t0i - t2i;
        xr[1] = t1r + t3r;
        xi[1] = t1i + t3i;
        xr[3] = t1r - t3r;
        xi[3] = t1i - t3i;
    } else {
        static_assert(R == 5);
        constexpr float c1 = 0.309016994374947424102293417182819059F;   // cos(2π/5)
        constexpr float c2 = -0.809016994374947424102293417182819059F;  // cos(4π/5)
        constexpr float sg = Inv ? -1.0F : 1.0F;
        constexpr float s1 = sg * 0.951056516295153572116439333379382143F;  // sin(2π/5)
        constexpr float s2 = sg * 0.587785252292473129168705954639072769F;  // sin(4π/5)
        const float t1r = xr[1] + xr[4], t1i = xi[1] + xi[4];
        const float t2r = xr[2] + xr[3], t2i = xi[2] + xi[3];
        const float d1r = xr[1] - xr[4], d1i = xi[1] - xi[4];
        const float d2r = xr[2] - xr[3], d2i = xi[2] - xi[3];
        const float b1r = xr[0] + c1 * t1r + c2 * t2r, b1i = xi[0] + c1 * t1i + c2 * t2i;
        const float b2r = xr[0] + c2 * t1r + c1 * t2r, b2i = xi[0] + c2 * t1i + c1 * t2i;
        const float e1r = s1 * d1r + s2 * d2r, e1i = s1 * d1i + s2 * d2i;
        const float e2r = s2 * d1r - s1 * d2r, e2i = s2 * d1i - s1 * d2i;
        xr[0] += t1r + t2r;
        xi[0] += t1i + t2i;
        // y1 = b1 − i·e1, y4 = b1 + i·e1, y2 = b2 − i·e2, y3 = b2 + i·e2
        xr[1] = b1r + e1i;
        xi[1] = b1i - e1r;
        xr[4] = b1r - e1i;
        xi[4] = b1i + e1r;
        xr[2] = b2r + e2i;
        xi[2] = b2i - e2r;
        xr[3] = b2r - e2i;
        xi[3] = b2i + e2r;
    }
}

// One self-sorting (Stockham) pass: butterfly j = q·span + k takes its
// inputs n/R apart, turns input r by the twiddle of (k, r) and writes its
// outputs span apart from q·span·R + k, so the result comes out in natural
// order without a reordering pass. k runs innermost: reads, writes and
// twiddles are all contiguous in it.
template <std::size_t R, bool Inv>
void run_stage(const FftAnyPlan& plan, const FftAnyStage& st, const float* sr, const float* si, float* dr,
               float* di) noexcept {
    const std::size_t m = plan.n / R;
    const std::size_t ns = st.span;
    const std::size_t groups = m / ns;
    const float* twr = plan.tw_re.data() + st.twiddle;
    const float* twi = plan.tw_im.data() + st.twiddle;
    for (std::size_t q = 0; q < groups; ++q) {
        const std::size_t base = q * ns * R;
        for (std::size_t k = 0; k < ns; ++k) {
            const std::size_t j = q * ns + k;
            float xr[R];
            float xi[R];
            xr[0] = sr[j];
            xi[0] = si[j];
            for (std::size_t r = 1; r < R; ++r) {
                const float ar = sr[j + r * m];
                const float ai = si[j + r * m];
                const float wr = twr[(r - 1) * ns + k];
                const float wi = Inv ? -twi[(r - 1) * ns + k] : twi[(r - 1) * ns + k];
                xr[r] = ar * wr - ai * wi;
                xi[r] = ar * wi + ai * wr;
            }
            butterfly<R, Inv>(xr, xi);
            for (std::size_t r = 0; r < R; ++r) {
                dr[base + k + r * ns] = xr[r];
                di[base + k + r * ns] = xi[r];
            }
        }
    }
}

template <bool Inv>
void run_stage_any(const FftAnyPlan& plan, const FftAnyStage& st, const float* sr, const float* si, float* dr,
                   float* di) noexcept {
    switch (st.radix) {
        case 2: run_stage<2, Inv>(plan, st, sr, si, dr, di); break;
        case 3: run_stage<3, Inv>(plan, st, sr, si, dr, di); break;
        case 4: run_stage<4, Inv>(plan, st, sr, si, dr, di); break;
        default: run_stage<5, Inv>(plan, st, sr, si, dr, di); break;
    }
}

void mixed_radix(FftAnyPlan& plan, float* re, float* im, bool inverse) noexcept {
    const std::size_t n = plan.n;
    float* sr = re;
    float* si = im;
    float* dr = plan.work_re.data();
    float* di = plan.work_im.data();
    for (const FftAnyStage& st : plan.stages) {
        if (inverse) {
            run_stage_any<true>(plan, st, sr, si, dr, di);
        } else {
            run_stage_any<false>(plan, st, sr, si, dr, di);
        }
        std::swap(sr, dr);
        std::swap(si, di);
    }
    if (sr != re) {
        std::copy_n(sr, n, re);
        std::copy_n(si, n, im);
    }
}

// X[k] = c[k]·Σ_j (x[j]·c[j])·conj(c[k − j]) with c[j] = e^(−πi·j²/n): the
// transform as one circular convolution of a power-of-two length. The
// inverse is the conjugate of the forward transform of the conjugate.
void chirp_z(FftAnyPlan& plan, float* re, float* im, bool inverse) noexcept {
    const std::size_t n = plan.n;
    const std::size_t len = plan.conv.n;
    double* ar = plan.conv_re.data();
    double* ai = plan.conv_im.data();
    const double sign = inverse ? -1.0 : 1.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double xr = re[j];
        const double xi = sign * static_cast<double>(im[j]);
        ar[j] = xr * plan.chirp_re[j] - xi * plan.chirp_im[j];
        ai[j] = xr * plan.chirp_im[j] + xi * plan.chirp_re[j];
    }
    std::fill(ar + n, ar + len, 0.0);
    std::fill(ai + n, ai + len, 0.0);
    fft_transform_f64(plan.conv, std::span<double>(ar, len), std::span<double>(ai, len), false);
    for (std::size_t k = 0; k < len; ++k) {
        const double xr = ar[k], xi = ai[k];
        ar[k] = xr * plan.kernel_re[k] - xi * plan.kernel_im[k];
        ai[k] = xr * plan.kernel_im[k] + xi * plan.kernel_re[k];
    }
    fft_transform_f64(plan.conv, std::span<double>(ar, len), std::span<double>(ai, len), true);
    const double scale = 1.0 / static_cast<double>(len);
    for (std::size_t k = 0; k < n; ++k) {
        const double yr = ar[k] * scale, yi = ai[k] * scale;
        re[k] = static_cast<float>(yr * plan.chirp_re[k] - yi * plan.chirp_im[k]);
        im[k] = static_cast<float>(sign * (yr * plan.chirp_im[k] + yi * plan.chirp_re[k]));
    }
}

void build_chirp(FftAnyPlan& plan) {
    const std::size_t n = plan.n;
    const std::size_t len = std::bit_ceil(2 * n - 1);
    plan.chirp = true;
    plan.conv = new_fft_plan_f64(len);
    plan.chirp_re.resize(n);
    plan.chirp_im.resize(n);
    // j² mod 2n, kept exact by stepping: (j+1)² = j² + 2j + 1.
    const std::size_t period = 2 * n;
    std::size_t sq = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double angle = -std::numbers::pi * static_cast<double>(sq) / static_cast<double>(n);
        plan.chirp_re[j] = std::cos(angle);
        plan.chirp_im[j] = std::sin(angle);
        sq = (sq + 2 * j + 1) % period;
    }
    plan.kernel_re.assign(len, 0.0);
    plan.kernel_im.assign(len, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        plan.kernel_re[j] = plan.chirp_re[j];
        plan.kernel_im[j] = -plan.chirp_im[j];
        if (j > 0) {
            plan.kernel_re[len - j] = plan.chirp_re[j];
            plan.kernel_im[len - j] = -plan.chirp_im[j];
        }
    }
    fft_transform_f64(plan.conv, plan.kernel_re, plan.kernel_im, false);
    plan.conv_re.resize(len);
    plan.conv_im.resize(len);
}

}  // namespace

FftAnyPlan new_fft_any_plan(std::size_t n) {
    if (n == 0) fft_fatal("FFT length must be at least 1");
    FftAnyPlan plan;
    plan.n = n;
    if (n == 1) return plan;
    std::vector<std::size_t> radices;
    if (!factor_small(n, radices)) {
        build_chirp(plan);
        return plan;
    }
    std::size_t span = 1;
    for (const std::size_t r : radices) {
        FftAnyStage st{r, span, plan.tw_re.size()};
        const std::size_t period = span * r;
        for (std::size_t i = 1; i < r; ++i) {
            for (std::size_t k = 0; k < span; ++k) {
                // Reduced exactly before the angle is formed.
                const std::size_t turn = (i * k) % period;
                const double angle =
                    -2.0 * std::numbers::pi * static_cast<double>(turn) / static_cast<double>(period);
                plan.tw_re.push_back(static_cast<float>(std::cos(angle)));
                plan.tw_im.push_back(static_cast<float>(std::sin(angle)));
            }
        }
        plan.stages.push_back(st);
        span *= r;
    }
    plan.work_re.resize(n);
    plan.work_im.resize(n);
    return plan;
}

void fft_any_transform(FftAnyPlan& plan, std::span<float> re, std::span<float> im, bool inverse) {
    if (re.size() < plan.n || im.size() < plan.n) fft_fatal("FFT arrays are shorter than the plan length");
    if (plan.n <= 1) return;
    if (plan.chirp) {
        chirp_z(plan, re.data(), im.data(), inverse);
    } else {
        mixed_radix(plan, re.data(), im.data(), inverse);
    }
}

}  // namespace kv::dsp
