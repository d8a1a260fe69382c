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

// What dot() gives when one product is the only one whose tap is not zero:
// every other product is a signed zero (the history holds finite values
// only), each running sum starts at +0 and so never becomes -0, and adding
// a signed zero to such a sum leaves it as it is. The sole product comes
// through unchanged, except that -0 ends as +0.
inline float single_product(float tap, float x) {
    const float y = tap * x;
    return y == 0.0f ? 0.0f : y;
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

// Inputs a stage takes per batch, and the longest history a batch handles
// (longer ones go sample by sample).
constexpr std::size_t kBatch = 64;
constexpr std::size_t kBatchLenMax = 64;
// Below this many inputs a call goes sample by sample: the copy of the
// history would cost more than the waits it saves.
constexpr std::size_t kBatchMin = 4;

// Pushes m inputs as push_history does, one after another, and lays the
// same values out newest first in buf[0, m) followed by the len values that
// preceded them, so buf + (m - 1 - j) is the window after input j. The dot
// products then read this copy: a wide load over a sample stored just
// before waits for that store to complete, on every sample.
inline void push_batch(std::vector<float>& history, std::size_t& write_pos, std::size_t len, const float* in,
                       std::size_t m, float* buf) {
    std::copy_n(history.data() + write_pos, len, buf + m);
    for (std::size_t j = 0; j < m; ++j) {
        const float x = finite_or_zero(in[j]);
        (void)push_history(history, write_pos, len, x);
        buf[m - 1 - j] = x;
    }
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
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < s.even_taps.size(); ++i) {
        if (s.even_taps[i] != 0.0f) {
            ++nonzero;
            s.even_single = i;
        }
    }
    if (nonzero != 1) s.even_single = kNoSingleTap;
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
    const std::size_t single = stage.even_single;
    if (n >= kBatchMin && len <= kBatchLenMax && stage.history.size() >= 2 * len) {
        float buf[kBatch + kBatchLenMax];
        for (std::size_t start = 0; start < n; start += kBatch) {
            const std::size_t m = std::min(kBatch, n - start);
            push_batch(stage.history, stage.write_pos, len, in.data() + start, m, buf);
            for (std::size_t j = 0; j < m; ++j) {
                const float* window = buf + (m - 1 - j);
                const std::size_t i = start + j;
                if (single < stage.even_taps.size()) {
                    out[2 * i] = single_product(stage.even_taps[single], window[single]);
                } else {
                    out[2 * i] = dot(stage.even_taps.data(), window, stage.even_taps.size());
                }
                out[2 * i + 1] = dot(stage.odd_taps.data(), window, stage.odd_taps.size());
            }
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = push_history(stage.history, stage.write_pos, len, in[i]);
        const float* window = stage.history.data() + p;
        if (single < stage.even_taps.size()) {
            out[2 * i] = single_product(stage.even_taps[single], window[single]);
        } else {
            out[2 * i] = dot(stage.even_taps.data(), window, stage.even_taps.size());
        }
        out[2 * i + 1] = dot(stage.odd_taps.data(), window, stage.odd_taps.size());
    }
}

std::size_t oversample_down_2x(Downsampler2x& stage, std::span<const float> in, std::size_t n,
                               std::span<float> out) {
    n = std::min(n, in.size());
    if (stage.len == 0) return 0;
    std::size_t written = 0;
    const std::size_t len = stage.len;
    if (n >= kBatchMin && len <= kBatchLenMax && stage.history.size() >= 2 * len) {
        // The inputs taken before the output span is full.
        std::size_t take = n;
        bool phase = stage.phase;
        for (std::size_t i = 0, room = out.size(); i < n; ++i) {
            if (phase) {
                if (room == 0) {
                    take = i;
                    break;
                }
                --room;
            }
            phase = !phase;
        }
        float buf[kBatch + kBatchLenMax];
        for (std::size_t start = 0; start < take; start += kBatch) {
            const std::size_t m = std::min(kBatch, take - start);
            push_batch(stage.history, stage.write_pos, len, in.data() + start, m, buf);
            for (std::size_t j = 0; j < m; ++j) {
                const bool emits = stage.phase;
                stage.phase = !stage.phase;
                if (emits) {
                    const float y = dot(stage.taps.data(), buf + (m - 1 - j), len);
                    out[written++] = std::abs(y) < 1e-15f ? 0.0f : y;
                }
            }
        }
        return written;
    }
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
