// Feed-forward compressor kernels shared by the effect kinds, the pedals and
// the synth's rack: the soft-knee gain computer, the look-ahead delay line
// and CompressorState, a plain stereo-linked compressor with smoothed gain
// reduction, makeup, dry/wet mix and optional look-ahead. ProComp
// (pro_comp.hpp) and Multiband (multiband.hpp) build on these.
//
// Constructors allocate and run off the audio thread; setters and the
// per-sample functions are real-time safe (no allocation, no lock) and run on
// the thread that owns the state.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace kv::dsp {

struct StereoPair64 {
    double left = 0.0;
    double right = 0.0;
};

// Reduction in dB for a level `x` dB above the threshold: slope
// 1 - 1/max(ratio, 1), with a quadratic knee of width `knee` dB around 0.
[[nodiscard]] double compressor_gain_computer(double x, double ratio, double knee) noexcept;

// Up to 20 ms of delay: ceil(0.02 * rate) + 1 slots, zero-filled.
struct LookaheadLine {
    std::vector<float> slots;
    std::size_t write = 0;
    std::size_t delay = 0;  // 0: the line is bypassed
};

[[nodiscard]] LookaheadLine new_lookahead_line(double sample_rate);
// Delay of max(seconds, 0) * rate samples rounded half away from zero, at
// most the line's length - 1; NaN gives 0.
void set_lookahead_seconds(LookaheadLine& line, double seconds, double sample_rate) noexcept;
[[nodiscard]] double lookahead_step(LookaheadLine& line, double x) noexcept;

// The magnitude below which recursive states are stored as 0.
inline constexpr double kStateFloor = 1e-15;
[[nodiscard]] inline double flush_tiny(double v) noexcept { return std::fabs(v) < kStateFloor ? 0.0 : v; }

// NaN-ignoring maximum: a NaN operand yields the other one.
[[nodiscard]] inline double max_ignoring_nan(double a, double b) noexcept {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? b : a;
}

struct CompressorParams {
    double threshold = -24.0;  // dB
    double ratio = 4.0;
    double attack = 0.01;      // s
    double release = 0.25;     // s
    double knee = 6.0;         // dB
    double makeup = 0.0;       // dB
    double mix = 1.0;          // wet share, not clamped
    double lookahead = 0.0;    // s
};

// What every compressor holds, this one and ProComp: its look-ahead lines,
// its sample rate and the settings in force.
struct CompressorCore {
    LookaheadLine line_l;
    LookaheadLine line_r;
    double sample_rate = 48000.0;
    double threshold = -24.0;
    double ratio = 4.0;
    double attack = 0.01;
    double release = 0.25;
    double knee = 6.0;
    double makeup = 0.0;
    double mix = 1.0;
    double lookahead = 0.0;
};

struct CompressorState : CompressorCore {
    double gain_reduction = 0.0;  // dB, smoothed; a readout
    double attack_coef = 0.0;
    double release_coef = 0.0;
};

// Allocates the look-ahead lines and applies the default parameters.
[[nodiscard]] CompressorState new_comp_state(double sample_rate);
void set_compressor_params(CompressorState& state, const CompressorParams& params) noexcept;
[[nodiscard]] StereoPair64 compressor_process_sample(CompressorState& state, double left, double right) noexcept;

}  // namespace kv::dsp
