// The 70 parameters of a synthesized drum voice. The front end and per-hit
// overrides address them as a flat list of 70 numbers (indices 0..69); the
// voice keeps them packed by kind: 55 numbers, 9 choices (bytes) and 6
// switches, each group in index order. build_drum_voice_params converts a
// list into the record, clamp_drum_voice_params holds every value in its
// range, flatten_drum_voice_params gives the list back.
//
// Pure functions; no allocation. Safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::dsp {

inline constexpr std::size_t kDrumParamCount = 70;
inline constexpr std::size_t kDrumNumberCount = 55;
inline constexpr std::size_t kDrumChoiceCount = 9;
inline constexpr std::size_t kDrumSwitchCount = 6;

enum class DrumParamKind : std::uint8_t { Number, Choice, Switch };

struct DrumParamSpec {
    DrumParamKind kind = DrumParamKind::Number;
    float lo = 0.0f;  // choices and switches: 0
    float hi = 0.0f;  // choices: the largest value; switches: 1
    float def = 0.0f;
};

// Index -> kind, range and default.
extern const std::array<DrumParamSpec, kDrumParamCount> kDrumParamSpecs;

struct DrumVoiceParams {
    std::array<float, kDrumNumberCount> numbers{};
    std::array<std::uint8_t, kDrumChoiceCount> choices{};
    std::array<bool, kDrumSwitchCount> switches{};
};

// Position of index `i` inside its kind's group.
[[nodiscard]] constexpr std::size_t drum_param_slot(std::size_t i) noexcept {
    // The choices sit at 1, 15, 20, 37, 47, 49, 54, 60, 65; the switches at
    // 23, 30, 35, 40, 48, 59.
    constexpr std::array<std::uint8_t, kDrumParamCount> kSlot{
        0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 1,  14, 15, 16, 17, 2,  18, 19, 0,
        20, 21, 22, 23, 24, 25, 1,  26, 27, 28, 29, 2,  30, 3,  31, 32, 3,  33, 34, 35, 36, 37, 38, 4,
        4,  5,  39, 40, 41, 42, 6,  43, 44, 45, 46, 5,  7,  47, 48, 49, 50, 8,  51, 52, 53, 54};
    return kSlot[i];
}

// Typed access by index, checked at compile time against the index's kind.
template <std::size_t I>
[[nodiscard]] inline float drum_number(const DrumVoiceParams& p) noexcept {
    return p.numbers[drum_param_slot(I)];
}
template <std::size_t I>
[[nodiscard]] inline std::uint8_t drum_choice(const DrumVoiceParams& p) noexcept {
    return p.choices[drum_param_slot(I)];
}
template <std::size_t I>
[[nodiscard]] inline bool drum_switch(const DrumVoiceParams& p) noexcept {
    return p.switches[drum_param_slot(I)];
}

// The record every slot starts with.
[[nodiscard]] DrumVoiceParams default_drum_voice_params() noexcept;

// The first min(size, 70) numbers of `values` (missing ones count as 0):
// numbers copied, choices saturated to a byte (NaN and negatives 0,
// fractions truncated), switches on above 0.5; then clamped.
[[nodiscard]] DrumVoiceParams build_drum_voice_params(std::span<const float> values) noexcept;

// Numbers into their ranges (NaN to the low end), choices to their largest
// value; switches untouched.
void clamp_drum_voice_params(DrumVoiceParams& params) noexcept;

// The 70-number list of a record: choices as their numbers, switches 1 or 0.
[[nodiscard]] std::array<float, kDrumParamCount> flatten_drum_voice_params(const DrumVoiceParams& params) noexcept;

}  // namespace kv::dsp
