// The fundamental of a tone by normalised autocorrelation, for tests that
// judge a played note's pitch where zero crossings cannot (an FM tone's
// strong partials cross zero many times a period). Header only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kv::test {

// x[k * stride] for k in [from, from + window + rate / 100): the shortest
// lag (1.2 kHz down to 100 Hz) whose correlation comes within 10 % of the
// best and peaks there, so a lag of two periods never wins over one; a
// parabola through the peak places it between lags. 0 when no lag peaks.
inline double fundamental_hz(const float* x, std::size_t stride, std::size_t from, std::size_t window, double rate) {
  const auto lo = static_cast<std::size_t>(rate / 1200.0);
  const auto hi = static_cast<std::size_t>(rate / 100.0);
  std::vector<double> r(hi + 2, 0.0);
  for (std::size_t lag = lo - 1; lag <= hi + 1; ++lag) {
    double c = 0.0, e0 = 0.0, e1 = 0.0;
    for (std::size_t i = 0; i < window; ++i) {
      const double a = x[(from + i) * stride];
      const double b = x[(from + i + lag) * stride];
      c += a * b;
      e0 += a * a;
      e1 += b * b;
    }
    r[lag] = c / (std::sqrt(e0 * e1) + 1e-30);
  }
  const double best = *std::max_element(r.begin() + static_cast<std::ptrdiff_t>(lo),
                                        r.begin() + static_cast<std::ptrdiff_t>(hi + 1));
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    if (r[lag] < 0.9 * best || r[lag] < r[lag - 1] || r[lag] < r[lag + 1]) continue;
    const double d = r[lag - 1] - 2.0 * r[lag] + r[lag + 1];
    const double shift = d == 0.0 ? 0.0 : 0.5 * (r[lag - 1] - r[lag + 1]) / d;
    return rate / (static_cast<double>(lag) + shift);
  }
  return 0.0;
}

}  // namespace kv::test
