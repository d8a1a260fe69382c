// The chain's small modulation kinds: tremolo, auto-pan, vibrato and ring
// modulator on one shared four-shape LFO, and the resonator (a damped,
// tuned feedback comb).
//
// `new_*` allocate (the vibrato and resonator lines) and run off the audio
// thread. The `set_*_params` setters run once per block on the thread that
// renders the chain; `process_*_sample` and `reset_*` are real-time safe.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

// LFO shapes: 0 sine, 1 triangle, 2 square, 3 saw; any other value is a sine.
// `square` is the square's level (tanh 6 for tremolo and auto-pan, 1 for
// vibrato and ring modulator).
inline constexpr double kSoftSquare = 0.99998771165079559;  // tanh(6)
[[nodiscard]] double lfo_shape(std::uint32_t shape, double phase, double square) noexcept;
// Advances a phase in cycles; it wraps below 1.
void advance_lfo(double& phase, double increment) noexcept;

struct TremoloState {
  double sample_rate = 48000.0;
  double depth = 0.0;
  double increment = 5.0 / 48000.0;
  double phase = 0.0;
  std::uint32_t shape = 0;
};
using AutopanState = TremoloState;

struct RingmodState {
  double sample_rate = 48000.0;
  double mix = 0.0;
  double phase = 0.0;
  double increment = 200.0 / 48000.0;
  std::uint32_t shape = 0;
};

struct VibratoState {
  std::vector<float> left;
  std::vector<float> right;
  double sample_rate = 48000.0;
  double depth = 0.0;
  double mix = 1.0;
  double phase = 0.0;
  double increment = 5.0 / 48000.0;
  double centre = 336.0;
  double sweep = 240.0;
  std::uint64_t wrap = 0;
  std::uint64_t write = 0;
  std::uint32_t shape = 0;
};

struct ResonatorState {
  std::vector<float> left;
  std::vector<float> right;
  double sample_rate = 48000.0;
  double feedback = 0.0;
  double mix = 0.0;
  double period = 48000.0 / 220.0;
  std::uint64_t wrap = 0;
  std::uint64_t write_left = 0;
  std::uint64_t write_right = 0;
  double damp_left = 0.0;
  double damp_right = 0.0;
};

[[nodiscard]] TremoloState new_tremolo(double sample_rate) noexcept;
[[nodiscard]] AutopanState new_autopan(double sample_rate) noexcept;
[[nodiscard]] RingmodState new_ringmod(double sample_rate) noexcept;
// Lines of max(ceil(0.015 · sr) + 4, 4) samples. Allocates.
[[nodiscard]] VibratoState new_vibrato(double sample_rate);
// Lines of ceil(sr / 40) + 4 samples. Allocates.
[[nodiscard]] ResonatorState new_resonator(double sample_rate);

// Setters: every value is clamped to its key's range; NaN counts as the
// lower limit, and a shape that is not a number is the sine.
void set_tremolo_params(TremoloState& s, double rate, double depth, double shape) noexcept;
void set_autopan_params(AutopanState& s, double rate, double depth, double shape) noexcept;
void set_vibrato_params(VibratoState& s, double rate, double depth, double mix, double shape) noexcept;
void set_ringmod_params(RingmodState& s, double freq, double mix, double shape) noexcept;
void set_resonator_params(ResonatorState& s, double freq, double feedback, double mix) noexcept;

[[nodiscard]] StereoSample process_tremolo_sample(TremoloState& s, float left, float right) noexcept;
[[nodiscard]] StereoSample process_autopan_sample(AutopanState& s, float left, float right) noexcept;
[[nodiscard]] StereoSample process_vibrato_sample(VibratoState& s, float left, float right) noexcept;
[[nodiscard]] StereoSample process_ringmod_sample(RingmodState& s, float left, float right) noexcept;
[[nodiscard]] StereoSample process_resonator_sample(ResonatorState& s, float left, float right) noexcept;

// The state a kind switched on again starts from.
void reset_lfo_phase(TremoloState& s) noexcept;
void reset_ringmod(RingmodState& s) noexcept;
void reset_vibrato(VibratoState& s) noexcept;
void reset_resonator(ResonatorState& s) noexcept;

}  // namespace kv::dsp
