#include "dsp/oversample/halfband.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/sample_guard.hpp"

namespace kv::dsp {
namespace {

// Four running sums (lane i takes every fourth product from i), then a
// scalar tail; the lanes are added as (0 + 1) + (2 + 3). The SSE and the
// plain loop perform the same additions in the same order.
inline float dot(const float* taps, const float* window, std::size_t count) {
    std::size_t i = 0;
    float lanes[4];
#if defined(__SSE2__)
    __m128 acc = _mm_setzero_ps();
    for (; i + 4 <= count; i += 4) {
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(taps + i), _mm_loadu_ps(window + i)));
    }
    _mm_storeu_ps(lanes, acc);
#else
    lanes[0] = lanes[1] = lanes[2] = lanes[3] = 0.0f;
    for (; i + 4 <= count; i += 4) {
        for (int l = 0; l < 4; ++l) lanes[l] += taps[i + l] * window[i + l];
    }
#endif
    float tail = 0.0f;
    for (; i < count; ++i) tail += taps[i] * window[i];
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + tail;
}

// Writes x twice and returns the position of the newest sample. A non-finite
// sample enters as 0, so one bad input cannot poison the next 33 outputs.
inline std::size_t push_history(std::vector<float>& history, std::size_t& write_pos,
                                std::size_t len, float x) {
    x = finite_or_zero(x);
    write_pos = (write_pos != 0 ? write_pos : len) - 1;
    history[write_pos] = x;
    history[write_pos + len] = x;
    return write_pos;
}

}  // namespace

std::vector<float> design_halfband_fir() {
    constexpr float kPi = 3.1415927f;
    constexpr float kTwoPi = 6.2831855f;
    constexpr float kFourPi = 12.566371f;
    std::vector<float> h(kHalfbandTaps, 0.0f);
    for (std::size_t i = 0; i < kHalfbandTaps; ++i) {
        const float fi = static_cast<float>(i);
        const float x = fi - 16.0f;
        float b = 0.0f;
        if (i == 16) {
            b = 0.5f;
        } else if (i % 2 == 1) {
            const float a = x * kPi * 0.5f;
            b = std::sin(a) * 0.5f / a;
        }
        const float w = 0.42f - 0.5f * std::cos(fi * kTwoPi * 0.03125f) +
                        0.08f * std::cos(fi * kFourPi * 0.03125f);
        h[i] = w * b;
    }
    float odd_sum = 0.0f;
    for (std::size_t i = 1; i < kHalfbandTaps; i += 2) odd_sum += h[i];
    const float scale = 0.5f / odd_sum;
    for (std::size_t i = 1; i < kHalfbandTaps; i += 2) h[i] *= scale;
    return h;
}

Upsampler2x new_oversampler_2x(std::span<const float> taps) {
    Upsampler2x s;
    for (std::size_t i = 0; i < taps.size(); ++i) {
        (i % 2 == 0 ? s.even_taps : s.odd_taps).push_back(2.0f * taps[i]);
    }
    s.len = std::max<std::size_t>({s.even_taps.size(), s.odd_taps.size(), 1});
    s.history.assign(2 * s.len, 0.0f);
    s.write_pos = 0;
    return s;
}

Downsampler2x new_downsampler_2x(std::span<const float> taps) {
    Downsampler2x s;
    s.taps.assign(taps.begin(), taps.end());
    s.len = s.taps.size();
    s.history.assign(2 * std::max<std::size_t>(s.len, 1), 0.0f);
    return s;
}

void oversample_up_2x(Upsampler2x& stage, std::span<const float> in, std::size_t n,
                      std::span<float> out) {
    n = std::min({n, in.size(), out.size() / 2});
    const std::size_t len = stage.len;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = push_history(stage.history, stage.write_pos, len, in[i]);
        const float* window = stage.history.data() + p;
        out[2 * i] = dot(stage.even_taps.data(), window, stage.even_taps.size());
        out[2 * i + 1] = dot(stage.odd_taps.data(), window, stage.odd_taps.size());
    }
}

std::size_t oversample_down_2x(Downsampler2x& stage, std::span<const float> in, std::size_t n,
                               std::span<float> out) {
    n = std::min(n, in.size());
    if (stage.len == 0) return 0;
    std::size_t written = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool emits = stage.phase;
        if (emits && written >= out.size()) break;
        const std::size_t p = push_history(stage.history, stage.write_pos, stage.len, in[i]);
        stage.phase = !stage.phase;
        if (emits) {
            const float y = dot(stage.taps.data(), stage.history.data() + p, stage.len);
            out[written++] = std::abs(y) < 1e-15f ? 0.0f : y;
        }
    }
    return written;
}

void reset_oversampler(Upsampler2x& stage) {
    std::fill(stage.history.begin(), stage.history.end(), 0.0f);
    stage.write_pos = 0;
}

void reset_oversampler(Downsampler2x& stage) {
    std::fill(stage.history.begin(), stage.history.end(), 0.0f);
    stage.write_pos = 0;
    stage.phase = false;
}

}  // namespace kv::dsp
