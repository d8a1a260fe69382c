// The stretcher's previous scalar FFT (radix-2 over separate arrays, the
// real transform as a half-length complex one), kept for comparison tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::stretch::testing {

struct ScalarComplexPlan {
    std::vector<std::uint32_t> bit_reverse;
    std::vector<float> cos_table;
    std::vector<float> sin_table;
    // Zero until a plan is built, so a default-made plan describes no transform.
    std::size_t size = 0;
};

struct ScalarRealPlan {
    ScalarComplexPlan half;
    std::vector<float> post_cos;
    std::vector<float> post_sin;
    std::size_t size = 0;
};

[[nodiscard]] ScalarComplexPlan new_scalar_complex_plan(std::size_t m);
[[nodiscard]] ScalarRealPlan new_scalar_real_plan(std::size_t n);
// Works in place: re and im are the only data arguments, both writable, so the caller's input is
// replaced by the result. As noexcept with no return value, it cannot report a bad length.
void scalar_complex_fft(const ScalarComplexPlan& plan, std::span<float> re, std::span<float> im,
                        bool inverse) noexcept;
void scalar_complex_fft_permuted(const ScalarComplexPlan& plan, std::span<float> re, std::span<float> im,
                                 bool inverse) noexcept;
void scalar_real_fft_forward(const ScalarRealPlan& plan, std::span<const float> samples, std::span<float> re,
                             std::span<float> im) noexcept;
// Unlike the forward call, whose input is const, this takes the spectrum through writable spans;
// copy re and im first if they are needed afterwards.
void scalar_real_fft_inverse(const ScalarRealPlan& plan, std::span<float> re, std::span<float> im,
                             std::span<float> samples) noexcept;

}  // namespace kv::stretch::testing
