// Test signals and measurements for the stretcher tests: sines, a frequency
// estimate from interpolated zero crossings, RMS, and a whole-stream render.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "stretch/streaming/streaming_stretcher.hpp"

namespace kv::stretch::testing {

inline std::vector<float> sine(std::size_t frames, double hz, double rate, float amplitude = 0.5F) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return out;
}

// Frequency from the rising zero crossings of x[from, to), interpolated.
inline double zero_crossing_hz(std::span<const float> x, std::size_t from, std::size_t to, double rate) {
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = from + 1; i < to && i < x.size(); ++i) {
        if (x[i - 1] < 0.0F && x[i] >= 0.0F) {
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) first = at;
            last = at;
            ++count;
        }
    }
    if (count < 2) return 0.0;
    return static_cast<double>(count - 1) * rate / (last - first);
}

inline double rms(std::span<const float> x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

struct Rendered {
    std::vector<float> left;
    std::vector<float> right;
    std::uint64_t frames = 0;  // frames that carried source audio
};

// Renders blocks of `block` frames until the stream reports its end or
// `limit` frames have been rendered.
inline Rendered render_stream(StreamingStretcher& s, std::size_t block, std::size_t limit) {
    Rendered r;
    r.left.assign(limit + block, 0.0F);
    r.right.assign(limit + block, 0.0F);
    std::size_t at = 0;
    while (at < limit) {
        const std::uint64_t got = process_streaming_stretch(s, std::span<float>(r.left.data() + at, block),
                                                            std::span<float>(r.right.data() + at, block), 2);
        r.frames += got;
        at += block;
        if (got < block) break;
    }
    r.left.resize(at);
    r.right.resize(at);
    return r;
}

inline StreamingStretcher mono_stretcher(std::vector<float> samples, std::span<const WarpSegment> segments = {},
                                         double pitch = 1.0) {
    const std::vector<std::vector<float>> channels{std::move(samples)};
    StreamingStretcher s = new_streaming_stretcher(channels, 1, StretchConfig{});
    set_warp_segments(s, segments);
    s.pitch_target = pitch;
    reset_streaming_stretcher(s);
    return s;
}

}  // namespace kv::stretch::testing
