// The pitchfix kind: automatic pitch correction of a monophonic voice. A
// YIN-style detector on the 4x decimated mono sum finds the pitch every 512
// samples; every 32 samples the detected note is snapped to the nearest note
// of a scale and key, the correction is smoothed by the retune speed and
// handed to a stereo delay-line pitch shifter.
//
// `new_pitch_fix` allocates every buffer for the whole 65..1100 Hz range and
// runs off the audio thread; the setter, `process_pitchfix_sample` and
// `reset_pitch_fix` are real-time safe (the thread that renders the chain).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/delay/delay_lines.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

struct PitchFix {
  std::vector<float> ring;   // decimated history, N = 2 · lag_max + 1
  std::vector<float> frame;  // the ring in order, oldest first
  std::vector<double> diff;  // d'(0..lag_max)
  std::size_t ring_write = 0;
  std::size_t ring_filled = 0;
  double sample_rate = 48000.0;
  double decimated_rate = 12000.0;
  std::size_t lag_min = 10;
  std::size_t lag_max = 185;
  std::size_t window = 185;
  double lp1 = 0.0, lp2 = 0.0;
  double lp_coef = 0.0;
  double frequency = 0.0;
  std::uint32_t decim_count = 0, analysis_count = 0, control_count = 0;
  PitchShifter shifter;
  double speed = 25.0;  // ms
  double amount = 0.85;
  std::uint32_t scale = 1;
  std::int32_t root = 0;
  double mix = 1.0;
  double correction = 0.0;  // semitones
  double retune_coef = 1.0;
  double applied = std::numeric_limits<double>::quiet_NaN();
  double note = 0.0;
};

// The pitch classes of scale `scale` (0..8) as a 12-bit mask.
[[nodiscard]] std::uint16_t pitchfix_scale_mask(std::uint32_t scale) noexcept;
// The scale note nearest `note` (ties to the upper one) for `root` 0..11.
[[nodiscard]] double pitchfix_target_note(double note, std::uint32_t scale, std::int32_t root) noexcept;

[[nodiscard]] PitchFix new_pitch_fix(double sample_rate);
// speed 0..500 ms, amount and mix 0..1, root rounded and taken modulo 12,
// scale rounded into 0..8; values that are not numbers count as the lower
// limit (root and scale as 0).
void set_pitch_fix_params(PitchFix& s, double speed, double amount, double root, double scale, double mix) noexcept;
[[nodiscard]] StereoSample process_pitchfix_sample(PitchFix& s, float left, float right) noexcept;
// The detector's history, counters and pitch, the shifter (its lines and its
// rate) and the correction, as new_pitch_fix builds them; settings kept.
void reset_pitch_fix(PitchFix& s) noexcept;

}  // namespace kv::dsp
