// Small helpers shared by the offline routines' sources.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::stretch::detail {

// Nearest whole number, halves away from zero; negative and NaN give 0.
[[nodiscard]] inline std::size_t nearest_index(double x) noexcept {
    if (!(x > 0.0)) return 0;
    const double r = std::round(x);
    return r >= 1.8e19 ? ~std::size_t{0} : static_cast<std::size_t>(r);
}

[[nodiscard]] std::vector<float> periodic_hann(std::size_t n);

// SOLA's splice search: the place p in [lo, hi] whose `overlap` samples
// (every channel, from p) best continue `tail` (every channel), scored by
// the cross term over the square root of the candidate's energy; the first
// best place wins. `sola_best_splice` scores eight places side by side, each
// summing in the plain form's order, so both give the same place.
[[nodiscard]] std::size_t sola_best_splice(const std::vector<const float*>& tail, const std::vector<const float*>& src,
                                           std::size_t lo, std::size_t hi, std::size_t overlap) noexcept;
[[nodiscard]] std::size_t sola_best_splice_plain(const std::vector<const float*>& tail,
                                                 const std::vector<const float*>& src, std::size_t lo, std::size_t hi,
                                                 std::size_t overlap) noexcept;

}  // namespace kv::stretch::detail
