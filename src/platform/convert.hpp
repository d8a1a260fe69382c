// Saturating numeric conversions. Casting an out-of-range float to an
// integer is undefined behaviour in C++; the engine instead clamps to the
// target's range and maps NaN to 0, everywhere, through these helpers. They
// sit at the bottom of the stack because the device layer converts samples
// too; the rest of the engine names them through core/util/convert.hpp.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace kv::platform {

template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To saturate_cast(From v) noexcept {
    if (std::isnan(v)) return To{0};
    constexpr From lo = static_cast<From>(std::numeric_limits<To>::min());
    // A 64-bit max is not representable and rounds up to the next power of
    // two, so ">=" is the right test for every width.
    constexpr From hi_exclusive = static_cast<From>(std::numeric_limits<To>::max());
    if (v <= lo) return std::numeric_limits<To>::min();
    if (v >= hi_exclusive) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
}

// f64 to f32: values beyond f32's range become ±infinity, NaN stays NaN.
[[nodiscard]] constexpr float to_f32(double v) noexcept {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    if (v > static_cast<double>(std::numeric_limits<float>::max())) {
        // Values that round to FLT_MAX stay finite, as an IEEE conversion would.
        return v >= 3.4028235677973366e38 ? std::numeric_limits<float>::infinity()
                                          : std::numeric_limits<float>::max();
    }
    if (v < -static_cast<double>(std::numeric_limits<float>::max())) {
        return v <= -3.4028235677973366e38 ? -std::numeric_limits<float>::infinity()
                                           : -std::numeric_limits<float>::max();
    }
    return static_cast<float>(v);
}

}  // namespace kv::platform
