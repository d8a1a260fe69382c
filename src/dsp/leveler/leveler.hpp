// The chain's leveler kind: a slow gain rider that measures K-weighted
// loudness in 10 ms blocks and moves its gain so the recent (300 ms)
// loudness lands within a tolerance of a target, or of the nearest step of
// a ladder of up to four levels. A second meter can follow a side-chain and
// move the top of the ladder. `KBlockMeter` is the small stand-alone block
// meter both use (the strip's integrated meter is `LoudnessMeter`).
//
// new_* allocate nothing but run off the audio thread by convention; every
// other function is real-time safe and runs on the thread that renders the
// owning chain. Everything is 64-bit inside.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

// Direct-form-I biquad in 64 bits: coefficients normalised by a0.
struct KStage {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

struct KStageMemory {
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
};

inline constexpr std::size_t kBlockMeterRing = 30;

struct KBlockMeter {
  KStage shelf;
  KStage highpass;
  std::array<KStageMemory, 2> shelf_mem{};     // left, right
  std::array<KStageMemory, 2> highpass_mem{};  // left, right
  std::array<double, kBlockMeterRing> ring{};
  std::uint64_t ring_pos = 0;
  std::uint64_t ring_fill = 0;
  double ring_sum = 0.0;
  double acc_l = 0.0;
  double acc_r = 0.0;
  double short_term = 0.0;  // dB (LUFS scale); -inf until a positive block
  double momentary = 0.0;
  std::uint32_t block_len = 480;
  std::uint32_t count = 0;
  bool stereo = false;
};

// The two K-weighting stages at `sample_rate`: the published 48 kHz set
// within 1 Hz of 48000, designed from the analogue prototype otherwise.
void k_weighting_stages(double sample_rate, KStage& shelf, KStage& highpass) noexcept;

// An empty meter at `sample_rate` (10 ms blocks, at least one sample).
[[nodiscard]] KBlockMeter new_k_block_meter(double sample_rate) noexcept;

// Memories, ring, counters and flags cleared; loudness back to -inf.
void clear_k_block_meter(KBlockMeter& meter) noexcept;

struct BlockMeterStep {
  bool block_done = false;
  double value = 0.0;  // ring_sum / ring_fill when a block completed
};

// One stereo sample; non-finite input counts as silence.
BlockMeterStep push_loudness_meter(KBlockMeter& meter, double left, double right) noexcept;

// The leveler's settings as the chain hands them over (dB and seconds).
struct LevelerSettings {
  double target = -18.0;
  double speed = 2.0;
  double range = 12.0;
  double input_gain = 0.0;
  double tolerance = 1.5;
  double levels = 1.0;
  double spread = 6.0;
  double sc_offset = 6.0;
  bool sc_on = false;
};

inline constexpr std::size_t kLevelerLadder = 4;

struct Leveler {
  double target = -18.0;
  double speed = 2.0;
  double range = 12.0;
  double input_gain = 0.0;
  double tolerance = 1.5;
  double levels = 1.0;
  double spread = 6.0;
  double sc_offset = 6.0;
  std::array<double, kLevelerLadder> ladder{-18.0, -18.0, -18.0, -18.0};
  double sample_rate = 48000.0;
  double sc_reference = -18.0;
  std::uint64_t sc_active_blocks = 0;
  std::uint64_t active_blocks = 0;
  double smoothed = 0.0;
  double smoothing_step = 0.01652854617838251;  // 1 - exp(-1/60) per block
  double gain_db = 0.0;
  double last_short_term = 0.0;
  double output_trim = 1.0;
  double gain = 1.0;
  double gain_target = 1.0;
  double gain_step = 0.0;
  std::uint64_t level_count = 1;
  KBlockMeter main_meter;
  KBlockMeter sc_meter;
  std::int32_t level_index = -1;
  bool sc_on = false;
  bool sc_valid = false;
  bool gate_open = false;
  bool smoothed_started = false;
  bool gain_started = false;
  // The settings the ladder and gain_step were last derived from (NaN:
  // never, so the first update derives everything).
  double c_target = 0.0, c_speed = 0.0, c_levels = 0.0, c_spread = 0.0, c_sc_offset = 0.0;
};

// The leveler at its construction values for `sample_rate`.
[[nodiscard]] Leveler new_leveler(double sample_rate) noexcept;

// The chain's per-block parameter update: copies the settings; rebuilds the
// ladder when target, speed, levels or spread changed (or sc_offset with
// the side-chain on) and renews gain_step when speed changed; output_trim
// every time. Non-finite settings keep the previous value.
void set_leveler_params(Leveler& lv, const LevelerSettings& settings) noexcept;

// One stereo sample: the key (zeros without a side-chain) feeds the
// side-chain meter while sc_on, the input feeds the main meter, then the
// input leaves multiplied by the smoothed gain and output_trim.
[[nodiscard]] StereoSample process_leveler_sample(Leveler& lv, float left, float right, float side_left,
                                                  float side_right) noexcept;

// The gain decision at the end of every main-meter block.
void update_leveler_gain(Leveler& lv) noexcept;

// Switch-on: meters, counters, smoothing and flags cleared, gains back to 1,
// level_index -1, the ladder rebuilt from target.
void reset_leveler(Leveler& lv) noexcept;

}  // namespace kv::dsp
