// Delay-line primitives shared by the time-based effects: a circular line
// with its four-point cubic read, a sine-modulated allpass stage, a
// bucket-brigade line model and a three-tap crossfading pitch shifter.
//
// Constructors (`new_*`) allocate and run off the audio thread; every other
// function is real-time safe (no allocation, no lock) and runs on the thread
// that renders its owner, one sample at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::dsp {

// A fixed-length ring of samples; `write` is the slot the next sample fills,
// so the newest stored sample sits at delay 1.
struct CircularLine {
  std::vector<float> s;
  std::size_t write = 0;
};

// A zero-filled line of `length` samples (at least 4).
[[nodiscard]] CircularLine new_circular_line(std::size_t length);

// Stores v at the write position and advances it.
inline void line_push(CircularLine& line, float v) noexcept {
  line.s[line.write] = v;
  if (++line.write == line.s.size()) line.write = 0;
}

// Zeroes the samples and the write position.
void clear_line(CircularLine& line) noexcept;

// Four-point cubic (Catmull-Rom) read at a fractional delay `d` in samples,
// clamped to [1, N - 3]; a delay that is not a number reads at 1. Integer
// delays return the stored sample exactly.
[[nodiscard]] double cubic_tap_read(const CircularLine& line, double d) noexcept;
[[nodiscard]] float cubic_tap_read_f(const CircularLine& line, float d) noexcept;

// One sine-modulated Schroeder allpass stage.
struct ModulatedDelay {
  CircularLine line;
  double g = 0.0;
  double center = 1.0;
  double phase = 0.0;      // radians, [0, 2π]
  double increment = 0.0;  // radians per sample
  double depth = 0.0;      // samples
};

[[nodiscard]] ModulatedDelay new_modulated_delay(std::size_t length, double g, double center);
[[nodiscard]] double modulated_delay_process_sample(ModulatedDelay& stage, double x) noexcept;
// Line and phase to zero; coefficients stay.
void reset_modulated_delay(ModulatedDelay& stage) noexcept;

// A bucket-brigade line: compander, clock-dependent anti-alias and
// reconstruction filters, soft saturation and clock noise.
struct BbdLine {
  CircularLine line;
  float period = 1.0F / 48000.0F;
  float nyquist = 24000.0F;
  float stages = 1024.0F;
  float env_in = 0.0F;
  float env_out = 0.0F;
  float attack = 0.0F;
  float release = 0.0F;
  float pre1 = 0.0F, pre2 = 0.0F, pre3 = 0.0F;
  float post1 = 0.0F, post2 = 0.0F, post3 = 0.0F;
  float noise = 0.000251F;
  std::uint32_t rng = 2654435769U;
};

struct BbdOutput {
  float output = 0.0F;
  float raw = 0.0F;  // after the clock noise, before the expander and reconstruction
};

// `length` at least 8 (the owner chooses it from its longest delay).
[[nodiscard]] BbdLine new_bbd_line(float sample_rate, std::size_t length);
[[nodiscard]] BbdOutput process_bbd_sample(BbdLine& bbd, float x, float delay) noexcept;
void reset_bbd_line(BbdLine& bbd) noexcept;

// One channel of the pitch shifter: three read taps sweeping a window,
// crossfaded by raised-cosine weights.
struct PitchShifterChannel {
  CircularLine line;
  double window = 1.0;  // samples
  double rate = 1.0;    // 1 - pitch ratio
  double phase = 0.0;   // [0, 1)
};

struct PitchShifter {
  PitchShifterChannel left;
  PitchShifterChannel right;
  double sample_rate = 48000.0;
  double mix = 1.0;
};

// Both lines hold max(2 · ceil(capacity_ms / 1000 · sr) + 8, 8) samples; the
// shifter starts at 0 semitones, mix 1 and a 60 ms window.
[[nodiscard]] PitchShifter new_pitch_shifter(double sample_rate, double capacity_ms);
// Semitones limited to ±24, window to 5..120 ms and the line's capacity,
// mix to 0..1 (a value that is not a number counts as the lower limit).
// Keeps the lines and phases; may run every block.
void set_pitch_shifter_params(PitchShifter& shifter, double semitones, double mix, double window_ms) noexcept;
// One wet sample of one channel.
[[nodiscard]] double pitch_shifter_process_sample(PitchShifterChannel& channel, double x) noexcept;
// Lines, write positions and phases to zero; windows and rates stay.
void reset_pitch_shifter(PitchShifter& shifter) noexcept;

// The pitch kind: the shifter's wet signal mixed with the dry input by the
// shifter's own mix. Non-finite input counts as silence.
struct PitchStereo {
  float left = 0.0F;
  float right = 0.0F;
};
[[nodiscard]] PitchStereo process_pitch_kind_sample(PitchShifter& shifter, float left, float right) noexcept;

// Soft limit of recirculating writes: unchanged within ±1, ±(1 + tanh(|x| - 1))
// beyond.
[[nodiscard]] double soft_limit_recirculating(double x) noexcept;

// Values below 1e-15 in magnitude become 0, and so does NaN, so one bad
// sample cannot live on in a recirculating line.
[[nodiscard]] inline double flush_state(double x) noexcept { return (x > -1e-15 && x < 1e-15) || x != x ? 0.0 : x; }

}  // namespace kv::dsp
