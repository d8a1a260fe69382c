#include "acoustics/sweep/measurement_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace kv::acoustics {

namespace {

// std::clamp keeps a NaN; a setting that is not a number takes the lower end.
double clamp_or_low(double v, double lo, double hi) noexcept {
  if (std::isnan(v)) return lo;
  return std::clamp(v, lo, hi);
}

// Sample counts of at most 600 s at any finite rate; an infinite rate gives
// an infinite count, which no vector could hold, so it saturates to 0 there.
std::size_t rounded_count(double seconds, double rate) noexcept {
  const double n = std::round(seconds * rate);
  if (!(n >= 0.0) || n > 1e15) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace

SweepParams sanitize_sweep_params(const SweepParams& raw) noexcept {
  SweepParams p = raw;
  p.sample_rate = std::isnan(raw.sample_rate) ? 8000.0 : std::max(raw.sample_rate, 8000.0);
  p.f1 = clamp_or_low(raw.f1, 1.0, 0.45 * p.sample_rate);
  p.f2 = clamp_or_low(raw.f2, 1.001 * p.f1, 0.4995 * p.sample_rate);
  p.duration_s = clamp_or_low(raw.duration_s, 0.1, 600.0);
  p.fade_in_s = clamp_or_low(raw.fade_in_s, 0.0, p.duration_s / 2.0);
  p.fade_out_s = clamp_or_low(raw.fade_out_s, 0.0, p.duration_s / 2.0);
  p.tail_s = clamp_or_low(raw.tail_s, 0.0, 60.0);
  p.level_dbfs = clamp_or_low(raw.level_dbfs, -60.0, 0.0);
  return p;
}

std::size_t sweep_frames(const SweepParams& raw) noexcept {
  const SweepParams p = sanitize_sweep_params(raw);
  return rounded_count(p.duration_s, p.sample_rate);
}

std::vector<float> generate_sweep(const SweepParams& raw) {
  const SweepParams p = sanitize_sweep_params(raw);
  const double rate = p.sample_rate;
  const std::size_t n_sweep = rounded_count(p.duration_s, rate);
  const std::size_t n_tail = rounded_count(p.tail_s, rate);
  const double k = p.duration_s / std::log(p.f2 / p.f1);
  const double phase_scale = 2.0 * std::numbers::pi * p.f1 * k;
  const double time_den = rate * k;

  const std::size_t m = rounded_count(p.fade_in_s, rate);
  const std::size_t v = rounded_count(p.fade_out_s, rate);
  const double gain = std::pow(10.0, p.level_dbfs / 20.0);

  // One pass in f64 per sample (fade-in, then fade-out, then the level), so
  // a long sweep needs no second buffer of doubles.
  std::vector<float> out(n_sweep + n_tail, 0.0F);
  for (std::size_t n = 0; n < n_sweep; ++n) {
    double x = std::sin(phase_scale * (std::exp(static_cast<double>(n) / time_den) - 1.0));
    if (n < m) x *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(n) / static_cast<double>(m));
    const std::size_t j = n_sweep - 1 - n;
    if (j < v) x *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(j) / static_cast<double>(v));
    out[n] = static_cast<float>(gain * x);
  }
  return out;
}

}  // namespace kv::acoustics
