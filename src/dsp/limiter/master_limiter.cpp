/*
 * Builds a limiter's filter stages and sizes its look-ahead. new_master_limiter does the
 * allocating, and set_limiter_oversampling then sets the delay lines and peak windows to one
 * common length and clears all signal memory, so no sample from the previous oversampled rate
 * remains.
 */
#include "dsp/limiter/master_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace kv::dsp {

std::unique_ptr<MasterLimiter> new_master_limiter(float sample_rate, std::span<const float> taps) {
    auto lim = std::make_unique<MasterLimiter>();
    for (auto& s : lim->true_peak_up) s = new_oversampler_2x(taps);
    for (auto& s : lim->left_up) s = new_oversampler_2x(taps);
    for (auto& s : lim->right_up) s = new_oversampler_2x(taps);
    for (auto& s : lim->left_down) s = new_downsampler_2x(taps);
    for (auto& s : lim->right_down) s = new_downsampler_2x(taps);
    lim->sample_rate = sample_rate;
    lim->lookahead_secs = 0.0f;
    lim->oversampling_factor = 1;
    lim->lookahead_samples = 0;
    return lim;
}

void set_limiter_oversampling(MasterLimiter& limiter, std::int8_t factor) {
    limiter.lookahead_secs = 0.003f;
    limiter.oversampling_factor = factor;

    // A factor of 4 at 48 kHz gives 576 samples; 16 at 96 kHz gives 4608, which is cut to 4096. A
    // negative factor ends up at 0.
    const float raw = static_cast<float>(factor) * limiter.sample_rate * 0.003f;
    // Rounded half away from zero, clamped to 0..4096; NaN counts as 0.
    const float rounded = std::round(raw);
    const float clamped = std::isnan(rounded) ? 0.0f : std::clamp(rounded, 0.0f, 4096.0f);
    limiter.lookahead_samples = static_cast<std::uint64_t>(clamped);

    const std::size_t m =
        static_cast<std::size_t>(std::min(limiter.lookahead_samples, kLimiterMaxLookahead));
    // Delay and window share m so that a peak and its delayed sample stay aligned, and m fits both
    // arrays.
    for (LimiterDelayLine& d : limiter.delay) {
        d.length = m;
        d.samples.fill(0.0f);
    }
    for (RunningMaxQueue& q : limiter.peak_window) {
        q.window = m;
        q.head = 0;
        q.tail = 0;
        q.count = 0;
        q.time = 0;
    }
    for (auto& s : limiter.true_peak_up) reset_oversampler(s);
    for (auto& s : limiter.left_up) reset_oversampler(s);
    for (auto& s : limiter.right_up) reset_oversampler(s);
    for (auto& s : limiter.left_down) reset_oversampler(s);
    for (auto& s : limiter.right_down) reset_oversampler(s);
    limiter.detector.fill(0.0f);
}

}  // namespace kv::dsp
