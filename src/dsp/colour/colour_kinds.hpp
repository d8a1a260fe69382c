// The small per-sample colour kinds of the effect chain: lofi (sample-and-
// hold quantiser with a low-pass), autofilter (LFO-swept state-variable
// low-pass), exciter (high-passed asymmetric saturation added to the dry
// signal), bitcrush (quantiser with a fractional hold rate) and imager
// (mid/side width with mono bass).
//
// `new_*` run off the audio thread (they allocate nothing but may). The
// `set_*_params` setters run once per block on the thread that renders the
// chain, recompute coefficients only when their inputs changed, and keep the
// audio state; `process_*_sample` and `reset_*` are real-time safe.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

inline constexpr double kColourUnset = std::numeric_limits<double>::quiet_NaN();

// One second-order section in 64 bits, transposed direct form II; states
// below 1e-15 in magnitude are stored as 0.
struct Section64 {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};
struct Section64State {
  double s1 = 0.0, s2 = 0.0;
};
[[nodiscard]] double process_section64(const Section64& c, Section64State& s, double x) noexcept;
// Cookbook low- and high-pass at `freq` with alpha = sin(w) / 1.414.
[[nodiscard]] Section64 design_colour_lowpass(double freq, double sample_rate) noexcept;
[[nodiscard]] Section64 design_colour_highpass(double freq, double sample_rate) noexcept;

// ---- lofi -------------------------------------------------------------------

struct Lofi {
  double sample_rate = 48000.0;
  std::array<Section64State, 2> filter{};
  std::array<double, 2> phase{1.0, 1.0};  // at 1 the first sample takes a held value
  std::array<double, 2> held{};
  double steps = 4096.0;
  double phase_step = 1.0;
  double mix = 1.0;
  Section64 lowpass{};
  // Settings the coefficients were made from (NaN: never).
  double c_bits = kColourUnset, c_tone = kColourUnset, c_rate = kColourUnset;
};
[[nodiscard]] Lofi new_lofi(double sample_rate) noexcept;
// bits rounded and clamped to 1..16, tone to 200..18000 Hz, mix to 0..1;
// values that are not numbers count as the lower limit.
void set_lofi_params(Lofi& s, double bits, double tone, double mix) noexcept;
[[nodiscard]] StereoSample process_lofi_sample(Lofi& s, float left, float right) noexcept;
void reset_lofi(Lofi& s) noexcept;

// ---- autofilter -------------------------------------------------------------

struct Autofilter {
  double sample_rate = 48000.0;
  double base = 800.0;
  double rate = 1.0;
  double depth = 0.5;
  double k = 1.0;  // 1 / Q
  double lfo_step = 0.0;
  double lfo_phase = 0.0;  // radians
  double max_cutoff = 21600.0;
  std::array<double, 2> s1{};
  std::array<double, 2> s2{};
};
[[nodiscard]] Autofilter new_autofilter(double sample_rate) noexcept;
void set_autofilter_params(Autofilter& s, double freq, double rate, double depth, double res) noexcept;
[[nodiscard]] StereoSample process_autofilter_sample(Autofilter& s, float left, float right) noexcept;
void reset_autofilter(Autofilter& s) noexcept;

// ---- exciter ----------------------------------------------------------------

inline constexpr double kExciterNorm = 0.7675757729024187;  // tanh(1.0144)

struct Exciter {
  double sample_rate = 48000.0;
  double amount = 0.0;
  std::array<Section64State, 2> filter{};
  Section64 highpass{};
  double c_freq = kColourUnset;
};
[[nodiscard]] Exciter new_exciter(double sample_rate) noexcept;
void set_exciter_params(Exciter& s, double freq, double amount) noexcept;
[[nodiscard]] StereoSample process_exciter_sample(Exciter& s, float left, float right) noexcept;
void reset_exciter(Exciter& s) noexcept;

// ---- bitcrush ---------------------------------------------------------------

struct Bitcrush {
  double bits = 8.0;
  double rate = 1.0;
  double mix = 1.0;
  double levels = 255.0;
  std::array<double, 2> held{};
  std::array<double, 2> countdown{};
};
// bits 1..16, rate 1..32 samples, mix 0..1; NaN counts as the lower limit.
void set_bitcrush_params(Bitcrush& s, double bits, double rate, double mix) noexcept;
[[nodiscard]] StereoSample process_bitcrush_sample(Bitcrush& s, float left, float right) noexcept;
void reset_bitcrush(Bitcrush& s) noexcept;

// ---- imager -----------------------------------------------------------------

struct Imager {
  double sample_rate = 48000.0;
  double width = 1.0;
  double mono = 0.0;
  double mix = 1.0;
  double bass_coef = 0.0;
  double lp = 0.0;
};
[[nodiscard]] Imager new_imager(double sample_rate) noexcept;
void set_imager_params(Imager& s, double width, double mono, double mix, double bass_mono_hz) noexcept;
[[nodiscard]] StereoSample process_imager_sample(Imager& s, float left, float right) noexcept;
void reset_imager(Imager& s) noexcept;

}  // namespace kv::dsp
