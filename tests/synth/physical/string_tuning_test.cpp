// The string model's tuning judged by its whole partial series, not only
// its lowest peak: the loop length is chosen so that the two lines in series
// make one period of the pitch, and the partials a player hears sit on that
// period's harmonics (stretched a little by the dispersion chain).
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "synth/physical/string_model.hpp"

namespace kv::synth {
namespace {

constexpr float kTuningSr = 48000.0F;

// Hann-windowed power of `x` at `hz` (a rotating phasor, no table).
double tuning_power_at(const std::vector<float>& x, double hz) {
  const double n = static_cast<double>(x.size());
  const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * hz / kTuningSr);
  std::complex<double> phasor = 1.0;
  std::complex<double> sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n);
    sum += static_cast<double>(x[i]) * w * phasor;
    phasor *= step;
  }
  return std::norm(sum);
}

// The strongest frequency within `lo`..`hi`: a 1 Hz scan, then 0.02 Hz
// steps around the best.
double tuning_peak_hz(const std::vector<float>& x, double lo, double hi) {
  double best = lo;
  double best_p = -1.0;
  for (double f = lo; f <= hi; f += 1.0) {
    const double p = tuning_power_at(x, f);
    if (p > best_p) best_p = p, best = f;
  }
  const double centre = best;
  for (double f = centre - 1.0; f <= centre + 1.0; f += 0.02) {
    const double p = tuning_power_at(x, f);
    if (p > best_p) best_p = p, best = f;
  }
  return best;
}

struct Series {
  double lowest;  // the first partial
  double fit;     // F of the least-squares fit f_k = k F over the partials
};

// Partials 1..8 of a note at `hz`, each looked for within 6 % of k·hz.
Series partial_series(float hz) {
  auto m = std::make_unique<StringModel>();
  init_string_model(*m);
  set_string_param(*m, "inharm", 0.12F);  // the block's default
  // The free string alone: no continuous excitation, no coupled string, no
  // body in the output.
  set_string_param(*m, "exbow", 0.0F);
  set_string_param(*m, "exjet", 0.0F);
  set_string_param(*m, "symp", 0.0F);
  set_string_param(*m, "bmix", 0.0F);
  set_string_pitch(*m, hz);
  string_note_start(*m);
  std::vector<float> out;
  for (int i = 0; i < 4800 + 32768; ++i) {
    set_string_pitch(*m, hz);
    const float y = render_string_sample(*m, kTuningSr);
    if (i >= 4800) out.push_back(y);
  }
  Series s{0.0, 0.0};
  double num = 0.0;
  double den = 0.0;
  double spacing = hz;  // the series so far, for where to look next
  double previous = 0.0;
  for (int k = 1; k <= 8; ++k) {
    const double centre = previous + spacing;
    const double f = tuning_peak_hz(out, centre - 0.25 * spacing, centre + 0.25 * spacing);
    if (k > 1) spacing = f / k;
    previous = f;
    if (k == 1) s.lowest = f;
    num += k * f;
    den += static_cast<double>(k) * k;
  }
  s.fit = num / den;
  return s;
}

double tuning_cents(double hz, double ref) { return 1200.0 * std::log2(hz / ref); }

// Measured on the free string (partials 1 to 8, least-squares fit): with
// the loop's loss and DC filters also compensated at the fundamental, the
// series sat 253, 141, 72 and 72 cents flat at 55, 110, 220 and 880 Hz while
// only the lowest mode was on pitch; with the dispersion chain's delay alone
// taken off it sits within 12 cents at each (the lowest mode then reads
// sharp in the bass, pulled up by the DC blocker's lead).
TEST(StringTuning, ThePartialSeriesSitsOnThePitch) {
  for (const float hz : {55.0F, 110.0F, 220.0F, 880.0F}) {
    const Series s = partial_series(hz);
    EXPECT_NEAR(tuning_cents(s.fit, hz), 0.0, 15.0) << hz << " Hz: series at " << s.fit << " Hz, lowest mode at "
                                                    << s.lowest << " Hz";
  }
}

}  // namespace
}  // namespace kv::synth
