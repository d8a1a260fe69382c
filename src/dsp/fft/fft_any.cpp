#include "dsp/fft/fft_any.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/fft/detail/fft_any_kernels.hpp"
#include "dsp/fft/detail/fft_kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/simd/avx2_transpose.hpp"
#endif

#pragma GCC diagnostic ignored "-Wpsabi"  // see fft_any_kernels.hpp

namespace kv::dsp {
namespace {

using detail::AnyBuf;
using detail::fft_fatal;

// n = odd · 2^c with odd made of 3s and 5s; false when another prime
// factor remains.
bool split_smooth(std::size_t n, std::size_t& odd, std::size_t& cols) {
    cols = std::size_t{1} << std::countr_zero(n);
    odd = n / cols;
    std::size_t rest = odd;
    while (rest % 3 == 0) rest /= 3;
    while (rest % 5 == 0) rest /= 5;
    return rest == 1;
}

// e^(-2πi·turn/period), the turn reduced exactly beforehand.
double turn_cos(std::size_t turn, std::size_t period) {
    return std::cos(-2.0 * std::numbers::pi * static_cast<double>(turn) / static_cast<double>(period));
}
double turn_sin(std::size_t turn, std::size_t period) {
    return std::sin(-2.0 * std::numbers::pi * static_cast<double>(turn) / static_cast<double>(period));
}

FftAnySmooth build_smooth(std::size_t rows, std::size_t cols) {
    FftAnySmooth s;
    s.rows = rows;
    s.cols = cols;
    if (cols >= 2) s.row_plan = new_fft_plan(cols);
    std::size_t rest = rows;
    std::size_t span = 1;
    // Fives first: the widest butterflies while the stage twiddles are few.
    for (const std::size_t r : {std::size_t{5}, std::size_t{3}}) {
        while (rest % r == 0) {
            rest /= r;
            const FftAnyStage st{r, span, s.tw_re.size()};
            const std::size_t period = span * r;
            for (std::size_t i = 1; i < r; ++i) {
                for (std::size_t k = 0; k < span; ++k) {
                    s.tw_re.push_back(static_cast<float>(turn_cos((i * k) % period, period)));
                    s.tw_im.push_back(static_cast<float>(turn_sin((i * k) % period, period)));
                }
            }
            s.stages.push_back(st);
            span *= r;
        }
    }
    if (rows > 1) {
        const std::size_t len = rows * cols;
        s.col_re.resize(len);
        s.col_im.resize(len);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                s.col_re[r * cols + c] = static_cast<float>(turn_cos((r * c) % len, len));
                s.col_im[r * cols + c] = static_cast<float>(turn_sin((r * c) % len, len));
            }
        }
    }
    return s;
}

// Three work buffers of len complex values, 16 floats apart beyond their
// length so that they never sit at the same offset within a page.
void size_work(FftAnyPlan& plan, std::size_t len) {
    plan.work_stride = len + 16;
    plan.work_re.assign(3 * plan.work_stride, 0.0F);
    plan.work_im.assign(3 * plan.work_stride, 0.0F);
}

AnyBuf work_buf(FftAnyPlan& plan, std::size_t i) {
    return {plan.work_re.data() + i * plan.work_stride, plan.work_im.data() + i * plan.work_stride + 8};
}

// The smallest length of at least min with a fast transform: 2^c, or 3, 5,
// 9 or 15 times 2^c with rows of at least 64 points.
std::size_t chirp_length(std::size_t min) {
    std::size_t best = std::bit_ceil(min);
    for (const std::size_t rows : {std::size_t{3}, std::size_t{5}, std::size_t{9}, std::size_t{15}}) {
        const std::size_t cols = std::bit_ceil((min + rows - 1) / rows);
        if (cols >= 64) best = std::min(best, rows * cols);
    }
    return best;
}

// The chirp c[j] = e^(-πi·j²/n), j² mod 2n kept exact by stepping:
// (j+1)² = j² + 2j + 1.
void chirp_values(std::size_t n, std::vector<double>& re, std::vector<double>& im) {
    re.resize(n);
    im.resize(n);
    const std::size_t period = 2 * n;
    std::size_t sq = 0;
    for (std::size_t j = 0; j < n; ++j) {
        re[j] = turn_cos(sq, period);
        im[j] = turn_sin(sq, period);
        sq = (sq + 2 * j + 1) % period;
    }
}

// Single precision: the convolution over the smooth plan of len points, its
// kernel (the conjugate chirp wrapped around, transformed, over len) in the
// row order the forward pass leaves its bins in, computed in double: row k1
// holds Σ_j1 b[j2 + cols·j1]·w^((j2 + cols·j1)·k1) transformed along j2.
void build_chirp32(FftAnyPlan& plan) {
    const std::size_t n = plan.n;
    const std::size_t len = chirp_length(2 * n - 1);
    std::size_t odd = 1, cols = 1;
    split_smooth(len, odd, cols);
    plan.smooth = build_smooth(odd, cols);
    std::vector<double> cr, ci;
    chirp_values(n, cr, ci);
    plan.chirp32_re.assign(cr.begin(), cr.end());
    plan.chirp32_im.assign(ci.begin(), ci.end());
    std::vector<double> br(len, 0.0), bi(len, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        br[j] = cr[j];
        bi[j] = -ci[j];
        if (j > 0) {
            br[len - j] = cr[j];
            bi[len - j] = -ci[j];
        }
    }
    std::vector<double> wr(len), wi(len);
    for (std::size_t t = 0; t < len; ++t) {
        wr[t] = turn_cos(t, len);
        wi[t] = turn_sin(t, len);
    }
    const FftPlan64 rows_plan = new_fft_plan_f64(cols);
    plan.kernel32_re.resize(len);
    plan.kernel32_im.resize(len);
    std::vector<double> rr(cols), ri(cols);
    const double scale = 1.0 / static_cast<double>(len);
    for (std::size_t k1 = 0; k1 < odd; ++k1) {
        for (std::size_t j2 = 0; j2 < cols; ++j2) {
            double sr = 0.0, si = 0.0;
            for (std::size_t j1 = 0; j1 < odd; ++j1) {
                const std::size_t j = j2 + cols * j1;
                const std::size_t t = (j * k1) % len;
                sr += br[j] * wr[t] - bi[j] * wi[t];
                si += br[j] * wi[t] + bi[j] * wr[t];
            }
            rr[j2] = sr;
            ri[j2] = si;
        }
        fft_transform_f64(rows_plan, rr, ri, false);
        for (std::size_t k2 = 0; k2 < cols; ++k2) {
            plan.kernel32_re[k1 * cols + k2] = static_cast<float>(rr[k2] * scale);
            plan.kernel32_im[k1 * cols + k2] = static_cast<float>(ri[k2] * scale);
        }
    }
    size_work(plan, len);
}

void build_chirp64(FftAnyPlan& plan) {
    const std::size_t n = plan.n;
    const std::size_t len = std::bit_ceil(2 * n - 1);
    plan.chirp_f64 = true;
    plan.conv = new_fft_plan_f64(len);
    chirp_values(n, plan.chirp_re, plan.chirp_im);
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

// X[k] = c[k]·Σ_j (x[j]·c[j])·conj(c[k − j]) with c[j] = e^(−πi·j²/n): the
// transform as one circular convolution of a power-of-two length. The
// inverse is the conjugate of the forward transform of the conjugate.
void chirp_z64(FftAnyPlan& plan, float* re, float* im, bool inverse) noexcept {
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

#if defined(__x86_64__)
// any_deinterleave as 8 × 8 transposes: eight columns' worth of a group of
// eight rows is eight loads of eight consecutive inputs. A last group of
// fewer rows loads eight all the same and keeps the rows it has; columns
// whose loads would read past the array go one by one.
__attribute__((target("avx2"))) void deinterleave_avx2(const float* x, float* z, std::size_t rows,
                                                      std::size_t cols) noexcept {
    const std::size_t g0 = rows - rows % 8;  // rows in whole groups
    std::size_t c0 = 0;
    const auto fits = [&](std::size_t c) {
        return g0 == rows ? c + 8 <= cols : (c + 7) * rows + g0 + 8 <= rows * cols;
    };
    __m256 t[8];
    for (; fits(c0); c0 += 8) {
        for (std::size_t g = 0; g < rows; g += 8) {
#pragma GCC unroll 8
            for (std::size_t i = 0; i < 8; ++i) t[i] = _mm256_loadu_ps(x + (c0 + i) * rows + g);
            detail::transpose8(t);
            const std::size_t keep = rows - g;
#pragma GCC unroll 8
            for (std::size_t r = 0; r < 8; ++r) {
                if (r < keep) _mm256_storeu_ps(z + (g + r) * cols + c0, t[r]);
            }
        }
    }
    for (; c0 < cols; ++c0) {
        for (std::size_t r = 0; r < rows; ++r) z[r * cols + c0] = x[c0 * rows + r];
    }
}
#endif

// The transforms on lanes of V (the vector instantiations are inlined into
// functions compiled for their instruction set, at the end of this file).
// Decimation in time over the rows: the input deinterleaved into rows, the
// rows' transforms, then the element twiddles and the column passes, the
// last of which writes the bins in natural order into re and im.
template <class V, bool Inv>
[[gnu::always_inline]] inline void smooth_body(FftAnyPlan& plan, float* re, float* im) {
    const FftAnySmooth& s = plan.smooth;
    if (s.rows == 1) {
        fft_transform(s.row_plan, std::span<float>(re, s.cols), std::span<float>(im, s.cols), Inv);
        return;
    }
    const AnyBuf a = work_buf(plan, 0);
    const AnyBuf b = work_buf(plan, 1);
#if defined(__x86_64__)
    if constexpr (!std::is_same_v<V, float>) {
        deinterleave_avx2(re, a.re, s.rows, s.cols);
        deinterleave_avx2(im, a.im, s.rows, s.cols);
    } else {
        detail::any_deinterleave(re, a.re, s.rows, s.cols);
        detail::any_deinterleave(im, a.im, s.rows, s.cols);
    }
#else
    detail::any_deinterleave(re, a.re, s.rows, s.cols);
    detail::any_deinterleave(im, a.im, s.rows, s.cols);
#endif
    detail::any_from_rows<V, Inv>(s, a, b, a, AnyBuf{re, im});
}

// Single-precision chirp-z over the smooth plan: the chirped input, zero
// padded, goes forward into row order, meets the kernel there, and comes
// back into natural order, so neither transform reorders its bins.
template <class V, bool Inv>
[[gnu::always_inline]] inline void chirp32_body(FftAnyPlan& plan, float* re, float* im) {
    constexpr std::size_t L = detail::kAnyLanes<V>;
    const FftAnySmooth& s = plan.smooth;
    const std::size_t n = plan.n;
    const std::size_t len = s.rows * s.cols;
    const AnyBuf bufs[3] = {work_buf(plan, 0), work_buf(plan, 1), work_buf(plan, 2)};
    const AnyBuf in = bufs[0];
    const float* cr = plan.chirp32_re.data();
    const float* ci = plan.chirp32_im.data();
    // x·c, or conj(x)·c for the inverse.
    std::size_t j = 0;
    for (; j + L <= n; j += L) {
        V r = detail::any_load<V>(re + j);
        V i = detail::any_load<V>(im + j);
        if constexpr (Inv) i = -i;
        detail::any_cmul<V, false>(r, i, detail::any_load<V>(cr + j), detail::any_load<V>(ci + j));
        detail::any_store<V>(in.re + j, r);
        detail::any_store<V>(in.im + j, i);
    }
    for (; j < n; ++j) {
        float r = re[j];
        float i = Inv ? -im[j] : im[j];
        detail::any_cmul<float, false>(r, i, cr[j], ci[j]);
        in.re[j] = r;
        in.im[j] = i;
    }
    std::fill(in.re + n, in.re + len, 0.0F);
    std::fill(in.im + n, in.im + len, 0.0F);
    const AnyBuf z = s.rows == 1 ? in : detail::any_forward_rows<V, false>(s, in, bufs[1], bufs[2]);
    if (s.rows == 1) detail::any_rows(s, in, false);
    detail::any_multiply<V, false>(z.re, z.im, plan.kernel32_re.data(), plan.kernel32_im.data(), len);
    AnyBuf others[2];
    std::size_t count = 0;
    for (const AnyBuf& b : bufs) {
        if (b.re != z.re) others[count++] = b;
    }
    const AnyBuf y = detail::any_from_rows<V, true>(s, z, others[0], z, others[1]);
    // c·y, conjugated for the inverse.
    j = 0;
    for (; j + L <= n; j += L) {
        V r = detail::any_load<V>(y.re + j);
        V i = detail::any_load<V>(y.im + j);
        detail::any_cmul<V, false>(r, i, detail::any_load<V>(cr + j), detail::any_load<V>(ci + j));
        if constexpr (Inv) i = -i;
        detail::any_store<V>(re + j, r);
        detail::any_store<V>(im + j, i);
    }
    for (; j < n; ++j) {
        float r = y.re[j];
        float i = y.im[j];
        detail::any_cmul<float, false>(r, i, cr[j], ci[j]);
        re[j] = r;
        im[j] = Inv ? -i : i;
    }
}

template <class V>
[[gnu::always_inline]] inline void transform_body(FftAnyPlan& plan, float* re, float* im, bool inverse) {
    if (plan.chirp) {
        if (inverse) {
            chirp32_body<V, true>(plan, re, im);
        } else {
            chirp32_body<V, false>(plan, re, im);
        }
    } else if (inverse) {
        smooth_body<V, true>(plan, re, im);
    } else {
        smooth_body<V, false>(plan, re, im);
    }
}

void transform_scalar(FftAnyPlan& plan, float* re, float* im, bool inverse) {
    transform_body<float>(plan, re, im, inverse);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void transform_avx2(FftAnyPlan& plan, float* re, float* im, bool inverse) {
    transform_body<detail::AnyF8>(plan, re, im, inverse);
}

// Read once at start-up. Sixteen-lane columns (AVX-512) measured no faster
// than eight here: the rows' transforms and the deinterleave dominate.
const bool kAnyHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
#endif

}  // namespace

FftAnyPlan new_fft_any_plan(std::size_t n) {
    if (n == 0) fft_fatal("FFT length must be at least 1");
    FftAnyPlan plan;
    plan.n = n;
    if (n == 1) return plan;
    std::size_t odd = 1, cols = 1;
    if (!split_smooth(n, odd, cols)) {
        plan.chirp = true;
        if (n > kFftAnyChirpF32MaxLength) {
            build_chirp64(plan);
        } else {
            build_chirp32(plan);
        }
        return plan;
    }
    plan.smooth = build_smooth(odd, cols);
    size_work(plan, n);
    return plan;
}

void fft_any_transform(FftAnyPlan& plan, std::span<float> re, std::span<float> im, bool inverse) {
    if (re.size() < plan.n || im.size() < plan.n) fft_fatal("FFT arrays are shorter than the plan length");
    if (plan.n <= 1) return;
    if (plan.chirp_f64) {
        chirp_z64(plan, re.data(), im.data(), inverse);
        return;
    }
#if defined(__x86_64__)
    if (kAnyHasAvx2) {
        transform_avx2(plan, re.data(), im.data(), inverse);
        return;
    }
#endif
    transform_scalar(plan, re.data(), im.data(), inverse);
}

}  // namespace kv::dsp
