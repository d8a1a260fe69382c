// The master limiter's record as far as its set-up goes: oversampling
// stages, look-ahead delay lines, running-maximum windows and detector
// memories. The per-sample limiting runs in the render entry; this folder
// sizes the look-ahead for an oversampling factor and returns everything to
// silence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "dsp/oversample/halfband.hpp"

namespace kv::dsp {

inline constexpr std::size_t kLimiterDelayCapacity = 4100;
inline constexpr std::size_t kLimiterWindowCapacity = 4096;
inline constexpr std::uint64_t kLimiterMaxLookahead = 4096;

struct LimiterDelayLine {
    std::array<float, kLimiterDelayCapacity> samples{};
    std::size_t length = 0;
};

struct RunningMaxEntry {
    float value = 0.0f;
    std::uint64_t time = 0;
};

// Monotonic queue giving the maximum over the last `window` samples.
struct RunningMaxQueue {
    std::array<RunningMaxEntry, kLimiterWindowCapacity> ring{};
    std::size_t head = 0;
    std::size_t tail = 0;
    std::size_t count = 0;
    std::size_t time = 0;
    std::size_t window = 0;
};

struct MasterLimiter {
    // Oversampling stages, in record order: the four true-peak up stages
    // (left 4x→8x, 8x→16x, right the same), then per channel two up stages
    // (1x→2x, 2x→4x) and two down stages (4x→2x, 2x→1x).
    std::array<Upsampler2x, 4> true_peak_up;
    std::array<Upsampler2x, 2> left_up;
    std::array<Downsampler2x, 2> left_down;
    std::array<Upsampler2x, 2> right_up;
    std::array<Downsampler2x, 2> right_down;
    std::array<LimiterDelayLine, 2> delay;
    std::array<RunningMaxQueue, 2> peak_window;
    std::uint64_t lookahead_samples = 0;
    // Peak follower and mean-square follower per channel: left peak, left
    // mean square, right peak, right mean square.
    std::array<float, 4> detector{};
    float sample_rate = 0.0f;
    float lookahead_secs = 0.0f;
    std::int8_t oversampling_factor = 1;
};

// Builds a limiter for the rate with every stage made from `taps` (the
// half-band design), look-ahead time 0, factor 1, look-ahead 0. Allocates
// (about 100 KB): off the audio thread.
[[nodiscard]] std::unique_ptr<MasterLimiter> new_master_limiter(float sample_rate,
                                                                std::span<const float> taps);

// Sets the look-ahead for the oversampling factor (3 ms at factor × rate,
// at most 4096 samples) and clears delay lines, windows, stage histories and
// detectors. Real-time safe: allocates nothing.
void set_limiter_oversampling(MasterLimiter& limiter, std::int8_t factor);

}  // namespace kv::dsp
