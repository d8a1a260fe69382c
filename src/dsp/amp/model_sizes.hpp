// Checked size arithmetic for the amplifier models: every count the model
// file can influence goes through these, so a size near 2^64 refuses the
// model instead of wrapping into a small allocation.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

namespace kv::dsp::detail {

// Largest model the engine builds: weights, histories and scratch together.
inline constexpr std::uint64_t kModelMaxBytes = 256ULL << 20;
inline constexpr std::uint64_t kModelMaxFloats = kModelMaxBytes / sizeof(float);

struct CheckedSize {
    std::uint64_t value = 0;
    bool overflow = false;
};

[[nodiscard]] inline CheckedSize operator+(CheckedSize a, CheckedSize b) noexcept {
    CheckedSize r;
    r.overflow = a.overflow || b.overflow || __builtin_add_overflow(a.value, b.value, &r.value);
    return r;
}
[[nodiscard]] inline CheckedSize operator*(CheckedSize a, CheckedSize b) noexcept {
    CheckedSize r;
    r.overflow = a.overflow || b.overflow || __builtin_mul_overflow(a.value, b.value, &r.value);
    return r;
}
[[nodiscard]] inline CheckedSize sized(std::uint64_t v) noexcept { return {v, false}; }

[[nodiscard]] inline bool all_finite(std::span<const float> values) noexcept {
    for (const float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace kv::dsp::detail
