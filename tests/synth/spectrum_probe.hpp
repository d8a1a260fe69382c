// Spectral readings the synth tests judge pitch by: the Hann-windowed power
// of a block at one frequency, and the strongest frequency in a range.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace kv::synth::test {

inline double power_at(const std::vector<float>& x, double hz, double sr) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / sr;
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(x.size()));
    re += x[i] * w * std::cos(a);
    im += x[i] * w * std::sin(a);
  }
  return re * re + im * im;
}

// The strongest frequency between lo and hi, by 1 Hz steps.
inline double peak_hz(const std::vector<float>& x, double lo, double hi, double sr) {
  double best = lo, best_p = -1.0;
  for (double f = lo; f <= hi; f += 1.0) {
    const double p = power_at(x, f, sr);
    if (p > best_p) {
      best_p = p;
      best = f;
    }
  }
  return best;
}

}  // namespace kv::synth::test
