/*
 * Measures loudness in blocks and steers a smoothed gain towards a chosen level.
 * process_leveler_sample feeds the meters on each sample, and when the main meter completes a
 * block update_leveler_gain sets gain_target, which gain then follows sample by sample. The main
 * meter sees the input before any gain, so the control is feed-forward and cannot chase its own
 * output. Settings reach the same Leveler record through set_leveler_params, which rebuilds the
 * ladder and step size only when their sources change. With a side-chain on, the second meter can
 * shift the whole ladder.
 */
#include "dsp/leveler/leveler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv::dsp {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Memories this small only keep the FPU busy with denormals.
double flush18(double v) noexcept { return std::fabs(v) < 1e-18 ? 0.0 : v; }  // one test, not one per sign

double run_stage(const KStage& c, KStageMemory& m, double x) noexcept {
  const double y = flush18(c.b0 * x + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2);
  m.x2 = m.x1;
  m.x1 = x;
  m.y2 = m.y1;
  m.y1 = y;
  return y;
}

// Full-scale mean square 1 reads -0.691 and 0.01 reads -20.691. Zero, or a running sum that
// rounding has pushed below zero, reads as -infinity instead of reaching the logarithm.
double loudness_of(double mean_square) noexcept {
  return mean_square > 0.0 ? 10.0 * std::log10(mean_square) - 0.691 : kNegInf;
}

// A NaN setting keeps the value in force.
double keep_nan(double v, double previous) noexcept { return std::isnan(v) ? previous : v; }

// Only lowers the index, so -1 (no step chosen yet) survives. Without this a shrunken ladder would
// leave the index on an entry outside the active steps.
void limit_index(Leveler& lv) noexcept {
  const auto top = static_cast<std::int32_t>(lv.level_count) - 1;
  if (lv.level_index > top) lv.level_index = top;
}

// Ladder of level_count steps |spread| apart whose highest level is h.
void build_ladder(Leveler& lv, double h) noexcept {
  // With h = -18, three levels and a spread of 6 the entries are -30, -24, -18, and the unused
  // fourth is filled with -18. The step count is clamped before the cast, and the sign of the
  // spread is dropped so the ladder always ascends.
  const double levels = std::isnan(lv.levels) ? 1.0 : std::round(lv.levels);
  lv.level_count = static_cast<std::uint64_t>(std::clamp(levels, 1.0, 4.0));
  const double step = std::fabs(lv.spread);
  const std::uint64_t m = lv.level_count;
  for (std::uint64_t i = 0; i < kLevelerLadder; ++i) {
    lv.ladder[i] = i < m ? h - static_cast<double>(m - 1 - i) * step : h;
  }
  limit_index(lv);
}

// The top of the ladder: the side-chain's level (within 12 dB of the
// target) once it is valid, else the target.
double ladder_top(const Leveler& lv) noexcept {
  if (lv.sc_on && lv.sc_valid) return std::clamp(lv.sc_reference, lv.target - 12.0, lv.target + 12.0);
  return lv.target;
}

}  // namespace

void k_weighting_stages(double sample_rate, KStage& shelf, KStage& highpass) noexcept {
  if (std::fabs(sample_rate - 48000.0) < 1.0) {
    shelf = {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585};
    highpass = {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};
    return;
  }
  {
    // k is the pre-warped tangent of the bilinear transform, pi times the corner frequency over
    // the rate; 5284.08 / pi is about 1682 Hz. The resulting shelf has gain 1 at 0 Hz and vh,
    // about 4 dB, at half the sample rate.
    const double k = std::tan(5284.078578647628 / sample_rate);
    const double q = 0.7071752369554196;
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double a0 = 1.0 + k / q + k * k;
    shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
             2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  {
    const double k = std::tan(119.8061151453059 / sample_rate);
    const double q = 0.5003270373238773;
    const double a0 = 1.0 + k / q + k * k;
    // The numerator is left at 1, -2, 1 and not divided by a0, in line with the fixed 48 kHz set
    // above.
    highpass = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
}

KBlockMeter new_k_block_meter(double sample_rate) noexcept {
  KBlockMeter m;
  k_weighting_stages(sample_rate, m.shelf, m.highpass);
  // 44100 Hz gives 441 samples. A non-finite rate, or one so low that the length rounds to 0,
  // gives one sample, so count can always reach block_len.
  const double len = std::round(0.01 * sample_rate);
  m.block_len = std::isfinite(len) && len >= 1.0
                    ? static_cast<std::uint32_t>(std::min(len, 4294967295.0))
                    : 1U;
  // Needed even on a new meter, because the loudness fields default to 0 dB, which would read as
  // very loud, and not to -infinity.
  clear_k_block_meter(m);
  return m;
}

void clear_k_block_meter(KBlockMeter& m) noexcept {
  m.shelf_mem = {};
  m.highpass_mem = {};
  m.ring.fill(0.0);
  m.ring_pos = 0;
  m.ring_fill = 0;
  m.ring_sum = 0.0;
  m.acc_l = m.acc_r = 0.0;
  m.short_term = kNegInf;
  m.momentary = kNegInf;
  m.count = 0;
  m.stereo = false;
}

BlockMeterStep push_loudness_meter(KBlockMeter& m, double left, double right) noexcept {
  // A non-finite sample would stay in the recursive filter memories and spoil every later block.
  if (!std::isfinite(left)) left = 0.0;
  if (!std::isfinite(right)) right = 0.0;
  const double yl = run_stage(m.highpass, m.highpass_mem[0], run_stage(m.shelf, m.shelf_mem[0], left));
  const double yr = run_stage(m.highpass, m.highpass_mem[1], run_stage(m.shelf, m.shelf_mem[1], right));
  m.acc_l += yl * yl;
  m.acc_r += yr * yr;
  // One differing sample makes the whole block stereo, and the energies of both channels are then
  // added.
  if (left != right) m.stereo = true;
  if (++m.count < m.block_len) return {};

  // Identical channels count once, so a mono source reads the same either way.
  const double ms = m.stereo ? (m.acc_l + m.acc_r) / m.count : m.acc_l / m.count;
  m.count = 0;
  m.stereo = false;
  m.acc_l = m.acc_r = 0.0;
  // The oldest block leaves the sum before its slot is overwritten. While the ring is filling the
  // slot holds 0, and dividing by ring_fill means the first block already reads at its full
  // loudness instead of being averaged with 29 empty ones.
  m.ring_sum -= m.ring[m.ring_pos];
  m.ring[m.ring_pos] = ms;
  m.ring_sum += ms;
  m.ring_pos = (m.ring_pos + 1) % kBlockMeterRing;
  m.ring_fill = std::min<std::uint64_t>(m.ring_fill + 1, kBlockMeterRing);
  const double mean = m.ring_sum / static_cast<double>(m.ring_fill);
  m.short_term = loudness_of(mean);
  m.momentary = loudness_of(ms);
  return {true, mean};
}

Leveler new_leveler(double sample_rate) noexcept {
  Leveler lv;
  lv.sample_rate = sample_rate;
  lv.main_meter = new_k_block_meter(sample_rate);
  lv.sc_meter = new_k_block_meter(sample_rate);
  // One-pole step for a time constant of speed seconds, at least 0.3: 2 s at 48 kHz gives about
  // 0.0000104 per sample.
  lv.gain_step = 1.0 - std::exp(-1.0 / (std::max(lv.speed, 0.3) * sample_rate));
  build_ladder(lv, lv.target);
  lv.c_target = lv.c_speed = lv.c_levels = lv.c_spread = lv.c_sc_offset = kNaN;
  return lv;
}

void set_leveler_params(Leveler& lv, const LevelerSettings& s) noexcept {
  lv.target = keep_nan(s.target, lv.target);
  lv.speed = keep_nan(s.speed, lv.speed);
  lv.range = std::max(0.0, keep_nan(s.range, lv.range));
  lv.input_gain = keep_nan(s.input_gain, lv.input_gain);
  lv.tolerance = std::max(0.0, keep_nan(s.tolerance, lv.tolerance));
  lv.levels = keep_nan(s.levels, lv.levels);
  lv.spread = keep_nan(s.spread, lv.spread);
  lv.sc_offset = keep_nan(s.sc_offset, lv.sc_offset);
  lv.sc_on = s.sc_on;

  // Comparisons with the NaN caches are false, so the first call derives all.
  const auto same = [](double a, double b) { return a == b; };
  const bool speed_changed = !same(lv.speed, lv.c_speed);
  const bool rebuild = !same(lv.target, lv.c_target) || speed_changed || !same(lv.levels, lv.c_levels) ||
                       !same(lv.spread, lv.c_spread) || (lv.sc_on && !same(lv.sc_offset, lv.c_sc_offset));
  // The new settings must already be in lv here, since both ladder functions read them from it.
  // gain_target stays as it was until the next block decision.
  if (rebuild) build_ladder(lv, ladder_top(lv));
  if (speed_changed) lv.gain_step = 1.0 - std::exp(-1.0 / (std::max(lv.speed, 0.3) * lv.sample_rate));
  lv.c_target = lv.target;
  lv.c_speed = lv.speed;
  lv.c_levels = lv.levels;
  lv.c_spread = lv.spread;
  lv.c_sc_offset = lv.sc_offset;
  // Applied after the measurement, so the trim shifts the output level and is not levelled away
  // again.
  lv.output_trim = std::pow(10.0, std::clamp(lv.input_gain, -48.0, 48.0) / 20.0);
}

StereoSample process_leveler_sample(Leveler& lv, float left, float right, float side_left,
                                    float side_right) noexcept {
  // The side-chain goes first, so a key block that ends on this sample is already available to the
  // gain decision below.
  if (lv.sc_on) (void)push_loudness_meter(lv.sc_meter, side_left, side_right);
  if (push_loudness_meter(lv.main_meter, left, right).block_done) update_leveler_gain(lv);
  lv.gain += (lv.gain_target - lv.gain) * lv.gain_step;
  const double g = lv.gain * lv.output_trim;
  return {static_cast<float>(left * g), static_cast<float>(right * g)};
}

void update_leveler_gain(Leveler& lv) noexcept {
  const double e = lv.main_meter.short_term;
  lv.last_short_term = e;
  const double d = lv.main_meter.momentary;

  if (lv.sc_on) {
    // The key must stay at -48 or above for 30 blocks in a row, about 300 ms, so that its
    // averaging ring holds no quiet blocks. When it falls silent, the last sc_reference remains in
    // force.
    lv.sc_active_blocks = lv.sc_meter.momentary >= -48.0 ? lv.sc_active_blocks + 1 : 0;
    if (lv.sc_active_blocks >= 30) {
      lv.sc_reference = lv.sc_meter.short_term + lv.sc_offset;
      lv.sc_valid = true;
    }
    build_ladder(lv, ladder_top(lv));
  }

  // 6 dB of hysteresis between opening and closing.
  lv.gate_open = lv.gate_open ? d >= -54.0 : d >= -48.0;
  lv.active_blocks = lv.gate_open ? lv.active_blocks + 1 : 0;
  // Until the input has been active for 30 blocks, and during every pause, the gain target is
  // held, so silence and background noise are not pulled up to the target.
  if (lv.active_blocks < 30) return;

  if (!lv.smoothed_started) {
    lv.smoothed = e;
    lv.smoothed_started = true;
  } else {
    // The step matches a time constant of 60 blocks, 0.6 s. This slower value only picks the
    // ladder step; the gain itself is worked out from e.
    lv.smoothed += (e - lv.smoothed) * lv.smoothing_step;
  }

  const std::uint64_t m = lv.level_count;
  if (m == 1) {
    lv.level_index = 0;
  } else {
    std::int32_t n = 0;
    for (std::uint64_t i = 1; i < m; ++i) {
      // The strict comparison keeps the lower step on a tie.
      if (std::fabs(lv.ladder[i] - lv.smoothed) < std::fabs(lv.ladder[static_cast<std::size_t>(n)] - lv.smoothed)) {
        n = static_cast<std::int32_t>(i);
      }
    }
    // The first choice takes the nearest step directly; the margin below applies only to later
    // moves.
    if (lv.level_index < 0) lv.level_index = n;
    if (n != lv.level_index) {
      // Moving needs 1.5 dB beyond the midpoint, so a level between two steps
      // does not flip between them.
      const double mid =
          (lv.ladder[static_cast<std::size_t>(lv.level_index)] + lv.ladder[static_cast<std::size_t>(n)]) / 2.0;
      const bool up = n > lv.level_index;
      // With steps at -24 and -18 the midpoint is -21, so moving up needs more than -19.5 and
      // moving down less than -22.5.
      if ((up && lv.smoothed - mid > 1.5) || (!up && mid - lv.smoothed > 1.5)) lv.level_index = n;
    }
  }

  const double level = lv.ladder[static_cast<std::size_t>(lv.level_index)];
  // Only the excess over the tolerance is corrected, which lands on the edge of the window: level
  // -18, e = -24 and tolerance 1.5 give +4.5 dB and an output of -19.5. An e of -17 is within
  // tolerance and gives 0 dB.
  const double c = std::fabs(level - e) - lv.tolerance;
  double gain_db = 0.0;
  if (c > 0.0) gain_db = level - e < 0.0 ? -c : c;
  lv.gain_db = std::clamp(gain_db, -lv.range, lv.range);
  lv.gain_target = std::pow(10.0, lv.gain_db / 20.0);
  // The first decision sets the gain at once, sparing the start a slow glide from 1.
  if (!lv.gain_started) {
    lv.gain = lv.gain_target;
    lv.gain_started = true;
  }
}

void reset_leveler(Leveler& lv) noexcept {
  clear_k_block_meter(lv.main_meter);
  clear_k_block_meter(lv.sc_meter);
  lv.active_blocks = 0;
  lv.smoothed = 0.0;
  lv.sc_reference = 0.0;
  lv.sc_active_blocks = 0;
  lv.gain_db = 0.0;
  // Clearing sc_valid makes the ladder start from target until the key has proved active again.
  // The start flags let the next decision seed smoothed and gain directly.
  lv.sc_valid = lv.gate_open = lv.smoothed_started = lv.gain_started = false;
  lv.gain = lv.gain_target = 1.0;
  lv.level_index = -1;
  build_ladder(lv, lv.target);
}

}  // namespace kv::dsp
