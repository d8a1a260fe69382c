// The stretcher's transforms on the DSP core's FFT; only the stretcher's own
// length rules and messages live here.
#include "stretch/fft/stretch_fft.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace kv::stretch {
namespace {

[[noreturn]] void fft_fatal(const char* message) noexcept {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

StretchComplexFftPlan new_complex_fft_plan(std::size_t m) {
    if (m == 0 || !std::has_single_bit(m)) fft_fatal("FFT length must be a power of two");
    if (m >= 2) return dsp::new_fft_plan(m);
    StretchComplexFftPlan one;  // nothing to transform
    one.bit_reverse = {0};
    one.n = 1;
    return one;
}

StretchFftPlan new_stretch_fft_plan(std::size_t n) {
    if (n < 2 || !std::has_single_bit(n)) fft_fatal("real FFT length must be a power of two ≥ 2");
    return dsp::new_fft_real_plan(n);
}

void complex_fft(const StretchComplexFftPlan& plan, std::span<float> re, std::span<float> im,
                 bool inverse) noexcept {
    if (plan.n < 2) return;
    if (re.size() < plan.n || im.size() < plan.n || plan.bit_reverse.size() < plan.n) {
        fft_fatal("FFT arrays are shorter than the plan length");
    }
    // The core transform starts with the bit-reversal permutation; undoing
    // it first (the permutation is its own inverse) leaves the butterflies
    // the order they expect. Only the tests call this form.
    for (std::size_t i = 0; i < plan.n; ++i) {
        const std::size_t j = plan.bit_reverse[i];
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    dsp::fft_transform(plan, re, im, inverse);
}

void complex_fft_permuted(const StretchComplexFftPlan& plan, std::span<float> re, std::span<float> im,
                          bool inverse) noexcept {
    if (plan.n < 2) return;
    dsp::fft_transform(plan, re, im, inverse);
}

void real_fft_forward(const StretchFftPlan& plan, std::span<const float> samples, std::span<float> re,
                      std::span<float> im) noexcept {
    dsp::fft_real_forward(plan, samples, re, im);
}

void real_fft_inverse(const StretchFftPlan& plan, std::span<float> re, std::span<float> im,
                      std::span<float> samples) noexcept {
    dsp::fft_real_inverse(plan, re, im, samples);
}

void cached_complex_fft_2048(std::span<float> re, std::span<float> im, bool inverse) {
    constexpr std::size_t kSize = 2048;
    constexpr std::size_t kMaxPlans = 8;
    thread_local std::vector<StretchComplexFftPlan> cache;
    const StretchComplexFftPlan* plan = nullptr;
    for (const StretchComplexFftPlan& p : cache) {
        if (p.n == kSize) plan = &p;
    }
    if (plan == nullptr) {
        if (cache.size() >= kMaxPlans) cache.clear();
        cache.push_back(new_complex_fft_plan(kSize));
        plan = &cache.back();
    }
    complex_fft_permuted(*plan, re, im, inverse);
}

}  // namespace kv::stretch
