/*
 * Estimates the pitch of the mono sum, works out how far it lies from a wanted scale note and
 * shifts both channels by a smoothed part of that distance. Each sample is low-passed and every
 * fourth enters a ring; detect turns the full ring into s.frequency, update_correction turns that
 * into s.correction and the shifter setting, and the audio runs through the shifter on every
 * sample. The stages meet through fields of PitchFix, so a detected frequency stays in force until
 * the next detection. The state must come from new_pitch_fix, which sizes the buffers that detect
 * indexes without checks.
 */
#include "dsp/pitch/pitch_fix.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "core/util/convert.hpp"

namespace kv::dsp {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kWindowMs = 35.0;

constexpr std::array<std::uint16_t, 9> kScaleMasks = [] {
  constexpr std::array<std::array<int, 12>, 9> classes{{
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
      {0, 2, 4, 5, 7, 9, 11, -1, -1, -1, -1, -1},
      {0, 2, 3, 5, 7, 8, 10, -1, -1, -1, -1, -1},
      {0, 2, 3, 5, 7, 8, 11, -1, -1, -1, -1, -1},
      {0, 2, 4, 7, 9, -1, -1, -1, -1, -1, -1, -1},
      {0, 3, 5, 7, 10, -1, -1, -1, -1, -1, -1, -1},
      {0, 3, 5, 6, 7, 10, -1, -1, -1, -1, -1, -1},
      {0, 2, 3, 5, 7, 9, 10, -1, -1, -1, -1, -1},
      {0, 2, 4, 5, 7, 9, 10, -1, -1, -1, -1, -1},
  }};
  std::array<std::uint16_t, 9> masks{};
  // Entries of -1 are padding and set no bit; scale 1 sets bits 0, 2, 4, 5, 7, 9 and 11, giving
  // 2741.
  for (std::size_t s = 0; s < classes.size(); ++s) {
    for (const int p : classes[s]) {
      if (p >= 0) masks[s] = static_cast<std::uint16_t>(masks[s] | (1U << (p % 12)));
    }
  }
  return masks;
}();

// Runs the detector over the full ring; leaves s.frequency.
void detect(PitchFix& s) noexcept {
  const std::size_t n = s.ring.size();
  // In a full ring the next slot to overwrite holds the oldest sample, so the copy starts there.
  for (std::size_t j = 0; j < n; ++j) s.frame[j] = s.ring[(s.ring_write + j) % n];
  const std::size_t w = s.window;
  double energy = 0.0;
  for (std::size_t j = 0; j < w; ++j) energy += static_cast<double>(s.frame[j]) * s.frame[j];
  // A mean square under 1e-6, an RMS of 0.001, counts as silence and reports no pitch.
  if (energy / static_cast<double>(w) < 1e-6) {
    s.frequency = 0.0;
    return;
  }
  s.diff[0] = 1.0;
  double sum = 0.0;
  // Lags below lag_min are computed as well because the running sum needs every shorter lag.
  // Scaling by tau / sum compares each difference with the average so far. The highest index, j +
  // tau = 2 · lag_max - 1, stays inside the frame.
  for (std::size_t tau = 1; tau <= s.lag_max; ++tau) {
    double d = 0.0;
    for (std::size_t j = 0; j < w; ++j) {
      const double e = static_cast<double>(s.frame[j]) - s.frame[j + tau];
      d += e * e;
    }
    sum += d;
    s.diff[tau] = sum == 0.0 ? 1.0 : d * static_cast<double>(tau) / sum;
  }
  // Takes the first dip under 0.15, not the deepest, because multiples of the period dip too; the
  // second loop then walks down to the bottom of that dip.
  std::size_t tau = s.lag_min;
  while (tau <= s.lag_max && !(s.diff[tau] < 0.15)) ++tau;
  if (tau > s.lag_max) {
    s.frequency = 0.0;
    return;
  }
  while (tau < s.lag_max && s.diff[tau + 1] < s.diff[tau]) ++tau;
  // Fits a parabola through three points to find the lag between samples: v = 0.2, m = 0.1 and e =
  // 0.14 give den = -0.28 and delta = 0.21, towards the lower neighbour. lag_min is at least 2, so
  // tau - 1 is a lag computed above.
  const double v = s.diff[tau - 1];
  const double m = s.diff[tau];
  const double e = tau < s.lag_max ? s.diff[tau + 1] : m;
  const double den = 2.0 * (2.0 * m - e - v);
  const double delta = den == 0.0 ? 0.0 : (e - v) / den;
  const double lag = static_cast<double>(tau) + delta;
  s.frequency = lag > 0.0 ? s.decimated_rate / lag : 0.0;
}

// At 450 Hz the note is 69.39; with target 69 and amount 0.85 the wanted shift is -0.33 semitones.
// Without a pitch the wanted shift is 0, so the correction glides back instead of jumping.
void update_correction(PitchFix& s) noexcept {
  double target_shift = 0.0;
  if (s.frequency > 0.0) {
    s.note = 69.0 + 12.0 * std::log2(s.frequency / 440.0);
    target_shift = (pitchfix_target_note(s.note, s.scale, s.root) - s.note) * s.amount;
  } else {
    s.note = 0.0;
  }
  s.correction += (target_shift - s.correction) * s.retune_coef;
  // Changes under 0.002 semitones are not passed on. They still build up in s.correction, so a
  // slow glide gets through; NaN in s.applied forces the first update.
  if (std::isnan(s.applied) || std::fabs(s.correction - s.applied) >= 0.002) {
    s.applied = s.correction;
    set_pitch_shifter_params(s.shifter, s.correction, 1.0, kWindowMs);
  }
}

}  // namespace

std::uint16_t pitchfix_scale_mask(std::uint32_t scale) noexcept {
  return kScaleMasks[std::min<std::size_t>(scale, kScaleMasks.size() - 1)];
}

double pitchfix_target_note(double note, std::uint32_t scale, std::int32_t root) noexcept {
  const std::uint16_t mask = pitchfix_scale_mask(scale);
  const double r = std::round(note);
  bool found = false;
  double best = r;
  double best_distance = 0.0;
  // Thirteen neighbouring semitones cover every pitch class, so a non-empty mask yields a
  // candidate. In scale 1 with root 0, note 61 lies 1 from both 60 and 62 and becomes 62.
  for (int k = -6; k <= 6; ++k) {
    const double n = r + k;
    const std::int64_t pc = core::saturate_cast<std::int64_t>(n) - root;
    // The remainder of a negative number is negative in C++, hence the second step: pc = -7 gives
    // 5.
    const auto bit = static_cast<unsigned>(((pc % 12) + 12) % 12);
    if ((mask & (1U << bit)) == 0) continue;
    const double distance = std::fabs(n - note);
    // Candidates come in ascending order, so an equal distance means a
    // higher note: ties go up.
    if (!found || distance < best_distance - 1e-9 || std::fabs(distance - best_distance) <= 1e-9) {
      found = true;
      best = n;
      best_distance = distance;
    }
  }
  return best;
}

PitchFix new_pitch_fix(double sample_rate) {
  PitchFix s;
  s.sample_rate = sample_rate;
  s.decimated_rate = sample_rate / 4.0;
  // At 48000 Hz the decimated rate is 12000 Hz, the lags run from 10 to 185 and the ring holds 371
  // samples.
  s.lag_min = std::max<std::size_t>(2, static_cast<std::size_t>(std::floor(s.decimated_rate / 1100.0)));
  s.lag_max = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(s.decimated_rate / 65.0)), s.lag_min + 4);
  s.window = s.lag_max;
  s.ring.assign(2 * s.lag_max + 1, 0.0F);
  s.frame.assign(2 * s.lag_max + 1, 0.0F);
  s.diff.assign(s.lag_max + 1, 0.0);
  s.lp_coef = 1.0 - std::exp(-2.0 * std::numbers::pi * 2200.0 / sample_rate);
  s.shifter = new_pitch_shifter(sample_rate, 60.0);
  set_pitch_shifter_params(s.shifter, 0.0, 1.0, kWindowMs);
  set_pitch_fix_params(s, 25.0, 0.85, 0.0, 1.0, 1.0);
  return s;
}

void set_pitch_fix_params(PitchFix& s, double speed, double amount, double root, double scale, double mix) noexcept {
  s.speed = std::isnan(speed) ? 0.0 : std::clamp(speed, 0.0, 500.0);
  s.amount = std::isnan(amount) ? 0.0 : std::clamp(amount, 0.0, 1.0);
  s.mix = std::isnan(mix) ? 0.0 : std::clamp(mix, 0.0, 1.0);
  const auto r = core::saturate_cast<std::int32_t>(std::round(root));
  s.root = ((r % 12) + 12) % 12;
  s.scale = static_cast<std::uint32_t>(std::clamp(core::saturate_cast<std::int32_t>(std::round(scale)), 0, 8));
  // Time constant counted in control steps of 32 samples: 25 ms at 48000 Hz is 37.5 steps and a
  // coefficient of 0.026. Speed 0 gives 1, an immediate jump. s.sample_rate must be set before
  // this runs.
  const double e = s.speed / 1000.0 * s.sample_rate / 32.0;
  s.retune_coef = e <= 1e-6 ? 1.0 : 1.0 - std::exp(-1.0 / e);
}

StereoSample process_pitchfix_sample(PitchFix& s, float left, float right) noexcept {
  // The detector and the shifter have memory: a non-finite sample enters as
  // silence.
  const double x_l = std::isfinite(left) ? left : 0.0;
  const double x_r = std::isfinite(right) ? right : 0.0;
  const double m = (x_l + x_r) / 2.0;
  s.lp1 += (m - s.lp1) * s.lp_coef;
  s.lp2 += (s.lp1 - s.lp2) * s.lp_coef;
  if (++s.decim_count >= 4) {
    s.decim_count = 0;
    s.ring[s.ring_write] = static_cast<float>(s.lp2);
    if (++s.ring_write == s.ring.size()) s.ring_write = 0;
    if (s.ring_filled < s.ring.size()) ++s.ring_filled;
  }
  // 512 is a multiple of 32 and the counters start together, so a detection is followed by a
  // control step on the same sample; keep this order or the correction works from the older pitch.
  if (++s.analysis_count >= 512) {
    s.analysis_count = 0;
    if (s.ring_filled == s.ring.size()) detect(s);
  }
  if (++s.control_count >= 32) {
    s.control_count = 0;
    update_correction(s);
  }
  const double wet_l = pitch_shifter_process_sample(s.shifter.left, x_l);
  const double wet_r = pitch_shifter_process_sample(s.shifter.right, x_r);
  const double sm = s.shifter.mix;
  const double yl = (wet_l * sm + (1.0 - sm) * x_l) * s.mix + x_l * (1.0 - s.mix);
  const double yr = (wet_r * sm + (1.0 - sm) * x_r) * s.mix + x_r * (1.0 - s.mix);
  const auto fl = static_cast<float>(yl);
  const auto fr = static_cast<float>(yr);
  return {std::isfinite(fl) ? fl : 0.0F, std::isfinite(fr) ? fr : 0.0F};
}

void reset_pitch_fix(PitchFix& s) noexcept {
  std::fill(s.ring.begin(), s.ring.end(), 0.0F);
  std::fill(s.frame.begin(), s.frame.end(), 0.0F);
  std::fill(s.diff.begin(), s.diff.end(), 0.0);
  s.ring_write = 0;
  s.ring_filled = 0;
  s.lp1 = s.lp2 = 0.0;
  s.frequency = 0.0;
  s.decim_count = s.analysis_count = s.control_count = 0;
  reset_pitch_shifter(s.shifter);
  // The shifter's rate is the last correction's: back to none, as built.
  set_pitch_shifter_params(s.shifter, 0.0, 1.0, kWindowMs);
  s.correction = 0.0;
  s.note = 0.0;
  s.applied = kNaN;
}

}  // namespace kv::dsp
