// Overlap-save step of the partitioned convolvers.
#include "dsp/linphase/detail/overlap_save.hpp"

#include <algorithm>
#include <cstring>

#include "dsp/sample_guard.hpp"

namespace kv::dsp::detail {
namespace {
// Eight lanes; memcpy keeps the loads and stores free of alignment demands.
using v8f = float __attribute__((vector_size(32)));
}  // namespace

// Element-wise, so the vector lanes give the same results as the scalar loop.
// The AVX2 clone only widens the lanes; no fused multiply-add is formed.
__attribute__((target_clones("avx2", "default"))) void complex_multiply_accumulate(
    float* acc_re, float* acc_im, const float* h_re, const float* h_im, const float* x_re,
    const float* x_im, std::size_t n) noexcept {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        v8f hr, hi, xr, xi, ar, ai;
        std::memcpy(&hr, h_re + k, sizeof hr);
        std::memcpy(&hi, h_im + k, sizeof hi);
        std::memcpy(&xr, x_re + k, sizeof xr);
        std::memcpy(&xi, x_im + k, sizeof xi);
        std::memcpy(&ar, acc_re + k, sizeof ar);
        std::memcpy(&ai, acc_im + k, sizeof ai);
        ar += hr * xr - hi * xi;
        ai += hi * xr + hr * xi;
        std::memcpy(acc_re + k, &ar, sizeof ar);
        std::memcpy(acc_im + k, &ai, sizeof ai);
    }
    for (; k < n; ++k) {
        acc_re[k] += h_re[k] * x_re[k] - h_im[k] * x_im[k];
        acc_im[k] += h_im[k] * x_re[k] + h_re[k] * x_im[k];
    }
}

void transform_partition(const FftPlan& plan, std::span<const float> taps, std::span<float> out_re,
                         std::span<float> out_im) noexcept {
    const std::size_t f = plan.n;
    std::fill_n(out_re.begin(), f, 0.0f);
    std::fill_n(out_im.begin(), f, 0.0f);
    std::copy_n(taps.begin(), std::min(taps.size(), f), out_re.begin());
    fft_transform(plan, out_re.first(f), out_im.first(f), false);
}

void overlap_save_block(const OverlapSaveView& v, std::size_t& slot, std::span<const float> input,
                        std::span<float> output) noexcept {
    const std::size_t b = v.block;
    const std::size_t f = v.plan.n;
    const std::size_t active = v.active;

    // 1. previous block followed by this block, transformed.
    std::copy_n(v.previous.begin(), b, v.work_re.begin());
    // Non-finite input enters as 0 (direct callers of the block step are not
    // scrubbed upstream), so the delay line never holds a NaN spectrum.
    std::transform(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(b),
                   v.work_re.begin() + static_cast<std::ptrdiff_t>(b), finite_or_zero);
    std::fill_n(v.work_im.begin(), f, 0.0f);
    fft_transform(v.plan, v.work_re.first(f), v.work_im.first(f), false);

    // 2. Into the delay line at the current slot. Input and kernel are real,
    // so every spectrum is conjugate-symmetric: only bins 0..F/2 are kept
    // and multiplied, and the upper half of the sum is mirrored from them.
    const std::size_t half = f / 2 + 1;
    const std::size_t s = slot;
    std::copy_n(v.work_re.begin(), half, v.line_re.begin() + static_cast<std::ptrdiff_t>(s * f));
    std::copy_n(v.work_im.begin(), half, v.line_im.begin() + static_cast<std::ptrdiff_t>(s * f));

    // 3. Partition i meets the input spectrum of i blocks ago.
    std::fill_n(v.acc_re.begin(), half, 0.0f);
    std::fill_n(v.acc_im.begin(), half, 0.0f);
    for (std::size_t i = 0; i < active; ++i) {
        const std::size_t j = (s + active - i) % active;
        complex_multiply_accumulate(v.acc_re.data(), v.acc_im.data(), v.partition_re.data() + i * f,
                                    v.partition_im.data() + i * f, v.line_re.data() + j * f,
                                    v.line_im.data() + j * f, half);
    }
    for (std::size_t k = 1; k < f / 2; ++k) {
        v.acc_re[f - k] = v.acc_re[k];
        v.acc_im[f - k] = -v.acc_im[k];
    }

    // 4-5. Back to time; the second half is the linear part (overlap-save).
    fft_transform(v.plan, v.acc_re.first(f), v.acc_im.first(f), true);
    const float scale = 1.0f / static_cast<float>(f);
    for (std::size_t j = 0; j < b; ++j) output[j] = v.acc_re[b + j] * scale;
    std::transform(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(b), v.previous.begin(),
                   finite_or_zero);

    // 6.
    slot = (s + 1) % active;
}

}  // namespace kv::dsp::detail
