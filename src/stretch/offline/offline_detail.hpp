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

}  // namespace kv::stretch::detail
