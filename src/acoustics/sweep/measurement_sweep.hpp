// The excitation signal of a room measurement: an exponential sine sweep
// followed by silence in which the room's decay is recorded. The settings
// are clamped to ranges every device and every room can take before the
// signal is rendered. Pure functions on f64; any thread; they allocate only
// the returned samples.
#pragma once

#include <vector>

namespace kv::acoustics {

// A sweep's settings; frequencies in Hz, times in seconds, level in dBFS.
struct SweepParams {
  double f1 = 20.0;
  double f2 = 20000.0;
  double duration_s = 10.0;
  double sample_rate = 48000.0;
  double fade_in_s = 0.05;
  double fade_out_s = 0.02;
  double tail_s = 2.0;
  double level_dbfs = -12.0;
};

// Clamps in this order, each step seeing the steps before it: the rate to at
// least 8000 (not a number: 8000), f1 to 1 .. 0.45 × rate, f2 to
// 1.001 × f1 .. 0.4995 × rate, the duration to 0.1 .. 600 s, each fade to
// 0 .. half the duration, the tail to 0 .. 60 s and the level to -60 .. 0.
// A value that is not a number becomes the range's lower end.
[[nodiscard]] SweepParams sanitize_sweep_params(const SweepParams& raw) noexcept;

// The sweep's sample count: duration × rate, rounded half away from zero,
// after clamping.
[[nodiscard]] std::size_t sweep_frames(const SweepParams& raw) noexcept;

// Clamps `raw` and renders the sweep, raised-cosine fades at both ends and
// scaled by the level, then the tail's silence: round(duration × rate) +
// round(tail × rate) samples. The phase runs in f64; only the stored
// samples are f32.
[[nodiscard]] std::vector<float> generate_sweep(const SweepParams& raw);

}  // namespace kv::acoustics
