// Delay-line primitives shared by the time-based effects: a circular line
// with its four-point cubic read, a sine-modulated allpass stage, a
// bucket-brigade line model and a three-tap crossfading pitch shifter.
//
// Constructors (`new_*`) allocate and run off the audio thread; every other
// function is real-time safe (no allocation, no lock) and runs on the thread
// that renders its owner, one sample at a time.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::dsp {

// A fixed-length ring of samples; `write` is the slot the next sample fills,
// so the newest stored sample sits at delay 1.
struct CircularLine {
  std::vector<float> s;
  std::size_t write = 0;
  // Written all round since made or cleared; until then every slot from
  // `write` on still holds 0, so a clear empties only the slots before it.
  bool wrapped = false;
};

// A zero-filled line of `length` samples (at least 4).
[[nodiscard]] CircularLine new_circular_line(std::size_t length);

// Stores v at the write position and advances it.
inline void line_push(CircularLine& line, float v) noexcept {
  line.s[line.write] = v;
  if (++line.write == line.s.size()) {
    line.write = 0;
    line.wrapped = true;
  }
}

// Zeroes the samples and the write position; only the slots written since
// the line was made or last cleared are touched.
void clear_line(CircularLine& line) noexcept;

// A part of clear_line, for a rest spread over blocks: zeroes at most
// `budget` of the written slots, from the top of the written part down, and
// takes them from `budget`; `write` then marks what is still to zero, so
// the slots from it on hold 0 (the line must not run until its clear_line,
// which then has only that part left). True once nothing written is left.
bool clear_line_part(CircularLine& line, std::size_t& budget) noexcept;

namespace detail {

// The four-point cubic read for both widths. Inline: the reverb and the
// delay make up to 36 of these reads per sample, and the call and the
// unsigned conversions around it cost as much as the arithmetic.
template <class T>
[[nodiscard]] inline T cubic_read(const CircularLine& line, T d) noexcept {
  const auto n = static_cast<std::int64_t>(line.s.size());
  const T top = static_cast<T>(n - 3);
  if (!(d >= T(1))) d = T(1);  // NaN reads at 1 too
  if (d > top) d = top;
  // d >= 1 here, so truncation is the floor.
  const auto i = static_cast<std::int64_t>(d);
  const T t = d - static_cast<T>(i);
  // The four neighbouring slots of integer delay i: y1 at i, y0 one newer,
  // y2 and y3 one and two older; (write + 2N - i + k) mod N without the
  // divisions.
  std::int64_t i1 = static_cast<std::int64_t>(line.write) + n - i;
  if (i1 >= n) i1 -= n;
  const std::int64_t i0 = i1 + 1 == n ? 0 : i1 + 1;
  const std::int64_t i2 = i1 == 0 ? n - 1 : i1 - 1;
  const std::int64_t i3 = i2 == 0 ? n - 1 : i2 - 1;
  const float* s = line.s.data();
  const T y0 = s[i0];
  const T y1 = s[i1];
  const T y2 = s[i2];
  const T y3 = s[i3];
  const T c1 = T(0.5) * (y2 - y0);
  const T c2 = y0 - T(2.5) * y1 + T(2) * y2 - T(0.5) * y3;
  const T c3 = T(1.5) * (y1 - y2) + T(0.5) * (y3 - y0);
  return ((c3 * t + c2) * t + c1) * t + y1;
}

}  // namespace detail

// Four-point cubic (Catmull-Rom) read at a fractional delay `d` in samples,
// clamped to [1, N - 3]; a delay that is not a number reads at 1. Integer
// delays return the stored sample exactly.
[[nodiscard]] inline double cubic_tap_read(const CircularLine& line, double d) noexcept {
  return detail::cubic_read<double>(line, d);
}
[[nodiscard]] inline float cubic_tap_read_f(const CircularLine& line, float d) noexcept {
  return detail::cubic_read<float>(line, d);
}

namespace detail {

// Sine and cosine of x reduced to [-π/4, π/4] by quadrant (a two-part π/2)
// with the classic minimax kernels; `quadrant` is the low bits of the
// nearest multiple of π/2.
struct Reduced {
  double s;
  double c;
  std::uint64_t quadrant;
};

[[nodiscard]] inline Reduced reduce_quadrant(double x) noexcept {
  constexpr double kTwoOverPi = 0.63661977236758134308;
  constexpr double kPio2Hi = 1.57079632673412561417e+00;  // first 33 bits of π/2
  constexpr double kPio2Lo = 6.07710050650619224932e-11;  // π/2 - kPio2Hi
  constexpr double kRound = 6755399441055744.0;           // 1.5 · 2^52: adding it rounds to an integer
  const double shifted = x * kTwoOverPi + kRound;
  // The quadrant sits in the low bits of the shifted value's mantissa (no
  // float-to-integer conversion, so a stray NaN phase stays defined).
  const std::uint64_t k = std::bit_cast<std::uint64_t>(shifted);
  const double q = shifted - kRound;
  const double r = (x - q * kPio2Hi) - q * kPio2Lo;
  const double z = r * r;
  const double s = r + r * z * (-1.66666666666666324348e-01 +
                                z * (8.33333333332248946124e-03 +
                                     z * (-1.98412698298579493134e-04 +
                                          z * (2.75573137070700676789e-06 +
                                               z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)))));
  const double c = 1.0 - 0.5 * z +
                   z * z * (4.16666666666666019037e-02 +
                            z * (-1.38888888888741095749e-03 +
                                 z * (2.48015872894767294178e-05 +
                                      z * (-2.75573143513906633035e-07 +
                                           z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
  return {s, c, k};
}

}  // namespace detail

// sin(x) and cos(x) for the modulation oscillators and window shapes, whose
// arguments stay within a few turns of 0. Within an ulp or two of std::sin
// and std::cos at a fraction of their cost: the library calls dominated the
// reverb and the delay's diffused and reverse modes.
[[nodiscard]] inline double lfo_sin(double x) noexcept {
  const detail::Reduced r = detail::reduce_quadrant(x);
  const double v = (r.quadrant & 1U) != 0 ? r.c : r.s;
  return (r.quadrant & 2U) != 0 ? -v : v;
}
[[nodiscard]] inline double lfo_cos(double x) noexcept {
  const detail::Reduced r = detail::reduce_quadrant(x);
  const double v = (r.quadrant & 1U) != 0 ? r.s : r.c;
  return ((r.quadrant + 1U) & 2U) != 0 ? -v : v;
}

// Values below 1e-15 in magnitude become 0, and so does NaN (it fails the
// comparison), so one bad sample cannot live on in a recirculating line.
// One comparison of the magnitude, not one per sign: a branch on the sign of
// an audio sample is a coin toss the processor keeps losing.
[[nodiscard]] inline double flush_state(double x) noexcept { return std::fabs(x) >= 1e-15 ? x : 0.0; }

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

// One sample of a stage in two halves: the read (the oscillator step and the
// delayed sample, independent of the input) and the write (the allpass sum
// pushed into the line, the output returned). A cascade of stages can take
// all its reads first and then run the writes in order, with the same
// result as one modulated_delay_process_sample per stage.
[[nodiscard]] inline double modulated_delay_read(ModulatedDelay& st) noexcept {
  constexpr double kTwoPi = 6.283185307179586;
  st.phase += st.increment;
  if (st.phase > kTwoPi) st.phase -= kTwoPi;
  return cubic_tap_read(st.line, st.center + st.depth * lfo_sin(st.phase));
}
[[nodiscard]] inline double modulated_delay_write(ModulatedDelay& st, double x, double v) noexcept {
  const double u = x + st.g * v;
  line_push(st.line, static_cast<float>(flush_state(u)));
  return v - st.g * u;
}
[[nodiscard]] inline double modulated_delay_process_sample(ModulatedDelay& st, double x) noexcept {
  return modulated_delay_write(st, x, modulated_delay_read(st));
}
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


}  // namespace kv::dsp
