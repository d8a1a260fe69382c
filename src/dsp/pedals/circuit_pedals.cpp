/*
 * Models five distortion pedals as one-pole filters around a tabulated solution of the circuit's
 * nonlinear equation. new_circuit_stage builds a stage and set_circuit_knobs refreshes its table
 * when the resistance has moved, then derives gains and filters; that order matters because the
 * fuzzface bias is searched in the table. A sample passes through circuit_input, the up-sampling
 * filters, core, the down-sampling filters and circuit_output. Input and output networks run at
 * the base rate, core at the oversampled one, so their filters are designed for different rates.
 */
#include "dsp/pedals/circuit_pedals.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

namespace kv::dsp {

namespace {

constexpr double kCircuitPedalsTwoPi = 2.0 * std::numbers::pi;
constexpr double kVt = 0.02585;
constexpr double kFlush = 1e-18;
// The section Qs of a sixth-order Butterworth low-pass. Their product is 0.7071, which puts the
// cascade 3 dB down at its cutoff.
constexpr std::array<double, 3> kButterworthQ{0.5176380902050415, 0.7071067811865475, 1.9318516525781368};

double circuit_pedals_flush(double v) noexcept { return std::fabs(v) < kFlush ? 0.0 : v; }

// The coefficient stays between 0 and 1 for a positive frequency, so the filter cannot overshoot:
// 1100 Hz at 48 kHz gives g = 0.144 and coef = 0.126. The state is kept, so knobs can turn during
// playback.
void set_one_pole(OnePole& p, double freq, double rate) noexcept {
  const double g = kCircuitPedalsTwoPi * freq / rate;
  p.coef = g / (1.0 + g);
}

// s <- s + (in - s) c; the low-pass output is s, the high-pass in - s.
double low(OnePole& p, double in) noexcept {
  // Each call advances the filter by one sample, so a high-pass must reuse the returned value
  // rather than call again.
  p.state = circuit_pedals_flush(p.state + (in - p.state) * p.coef);
  return p.state;
}

struct VariantInfo {
  std::size_t knobs;
  std::array<double, 4> defaults;
  std::uint8_t factor;  // at build, and the largest allowed
  double x0, x1;
  // Output gained per e-fold of input beyond the table's ends, as diodes follow a logarithm there;
  // 0 selects a straight-line extension instead.
  double log_slope;
};

// Rows are indexed by the variant's numeric value, so their order has to match the enumerators.
const VariantInfo& info_of(CircuitVariant v) noexcept {
  static constexpr std::array<VariantInfo, 5> kInfo{{
      {3, {0.5, 0.5, 0.6, 0.0}, 2, -6.0, 6.0, 1.906 * kVt},
      {3, {0.4, 0.5, 0.6, 0.0}, 2, -6.0, 6.0, 1.35 * kVt},
      {3, {0.7, 0.5, 0.5, 0.0}, 4, -6.0, 6.0, 1.906 * kVt},
      {4, {0.8, 0.6, 0.5, 1.0}, 4, -0.15, 0.95, 0.0},
      {3, {0.5, 0.35, 0.5, 0.0}, 4, -4.5, 4.5, 1.906 * kVt},
  }};
  return kInfo[static_cast<std::size_t>(v)];
}

// Safeguarded Newton on an increasing f over [lo, hi]: a bisection replaces
// a step that would leave the bracket or that does not shrink fast enough
// (|2f| above |f'| times the step before the last); the bracket end with the
// new residual's sign moves to the new point. At most 60 steps; stops on a
// step below 1e-15.
template <class F>
double safeguarded_newton(F&& eval, double lo, double hi, double guess) noexcept {
  double v = guess > lo && guess < hi ? guess : 0.5 * (lo + hi);
  double dx_old = hi - lo;
  double dx = dx_old;
  auto [f, fp] = eval(v);
  for (int it = 0; it < 60; ++it) {
    const double newton = v - f / fp;
    double next = 0.0;
    // The negated range test also catches a NaN step, which then falls back to bisection.
    if (!(newton >= lo && newton <= hi) || std::fabs(2.0 * f) > std::fabs(dx_old * fp)) {
      dx_old = dx;
      dx = 0.5 * (hi - lo);
      next = lo + dx;
    } else {
      dx_old = dx;
      dx = f / fp;
      next = newton;
    }
    const double step = next - v;
    v = next;
    if (std::fabs(step) < 1e-15) break;
    std::tie(f, fp) = eval(v);
    // f increases, so a negative residual means the root lies above v.
    if (f < 0.0) {
      lo = v;
    } else {
      hi = v;
    }
  }
  return v;
}

// Stores the slopes of the first and last table intervals for extrapolation. Needs inv_step, and
// has to follow each change of the table.
void finish_table(CircuitStage& s) noexcept {
  s.slope_lo = (static_cast<double>(s.table[1]) - s.table[0]) * s.inv_step;
  s.slope_hi = (static_cast<double>(s.table[2047]) - s.table[2046]) * s.inv_step;
}

void fill_diode_table(CircuitTable& out, double x0, double x1, double r, double is, double n) noexcept {
  // Dividing by 2047 intervals puts the first entry on x0 and the last on x1.
  const double step = (x1 - x0) / 2047.0;
  double prev = 0.0;
  for (std::size_t i = 0; i < kCircuitTableSize; ++i) {
    // The previous solution seeds the next solve, as neighbouring entries lie close together.
    prev = solve_diode_pair(x0 + static_cast<double>(i) * step, r, is, n, prev);
    out[i] = static_cast<float>(prev);
  }
}

void fill_transistor_table(CircuitTable& out, double re) noexcept {
  // The current at which the 8200 ohm load drops the full 9 V, about 1.1 mA; it bounds the search
  // from above.
  constexpr double kImax = 9.0 / 8200.0;
  constexpr double kIs = 1.2e-6;
  double prev = 0.0;
  for (std::size_t i = 0; i < kCircuitTableSize; ++i) {
    // Spans -0.15 to 0.95, repeating the fuzzface row's x0 and x1. Both places must change
    // together, or lookups would read shifted entries.
    const double vb = -0.15 + static_cast<double>(i) * 1.1 / 2047.0;
    // Without a positive base voltage no current flows, so the output rests at the supply.
    if (vb <= 0.0) {
      out[i] = 9.0F;
      continue;
    }
    // If the exponential still asks for more than kImax at kImax itself, the stage is saturated
    // and the output is 0. Otherwise f changes sign between 0 and kImax, which the solver's
    // bracket relies on.
    if (kIs * (std::exp(std::min((vb - re * kImax) / kVt, 60.0)) - 1.0) > kImax) {
      out[i] = 0.0F;
      continue;
    }
    // f(Ic) = Ic - Is (e^((vb - Re Ic) / Vt) - 1), increasing in Ic.
    const auto eval = [&](double ic) {
      // The cap of 60 keeps exp from overflowing while Newton tries points far from the root.
      const double e = std::exp(std::min((vb - re * ic) / kVt, 60.0));
      return std::pair{ic - kIs * (e - 1.0), 1.0 + kIs * re / kVt * e};
    };
    const double guess = prev > 0.0 && prev < kImax ? prev : kImax / 2.0;
    prev = safeguarded_newton(eval, 0.0, kImax, guess);
    out[i] = static_cast<float>(9.0 - 8200.0 * prev);
  }
}

double knob(const CircuitStage& s, std::size_t k) noexcept { return s.knobs[k]; }

// The rate-N values: the core's filters at the oversampled rate.
void derive_core(CircuitStage& s) noexcept {
  const double fs = s.rate;
  const double n = std::max<double>(s.factor, 1.0) * fs;
  switch (s.variant) {
    case CircuitVariant::ts9: set_one_pole(s.hp, std::min(0.49 * n, 720.4841244540306), n); break;
    case CircuitVariant::klon: set_one_pole(s.hp, std::min(0.49 * n, 55.0), n); break;
    // The two transistor stages share coefficients but need separate filter states, hence the
    // doubled filters.
    case CircuitVariant::bigmuff:
      set_one_pole(s.hp, std::min(0.49 * n, 120.0), n);
      set_one_pole(s.hp2, std::min(0.49 * n, 120.0), n);
      set_one_pole(s.lp, std::min(0.49 * n, 6000.0), n);
      set_one_pole(s.lp2, std::min(0.49 * n, 6000.0), n);
      break;
    case CircuitVariant::fuzzface: break;
    case CircuitVariant::rat: {
      // The high-pass corner climbs with the gain knob: about 1.1 Hz at 0.7 and 720 Hz at 1. The
      // 47 ohms keep r above zero at full gain.
      const double r = (1.0 - knob(s, 0)) * 100000.0 + 47.0;
      set_one_pole(s.hp, std::clamp(1.0 / (kCircuitPedalsTwoPi * r * 4.7e-6), 0.5, 0.49 * n), n);
      set_one_pole(s.lp, std::min(0.49 * n, 1591.5494309189535), n);
      break;
    }
  }
}

// Recomputes gains and base-rate filters from the knobs, then the core's filters. For the fuzzface
// it reads the table, which must be finished first.
void derive(CircuitStage& s) noexcept {
  const double fs = s.rate;
  switch (s.variant) {
    case CircuitVariant::ts9: {
      // The numerator is the resistance circuit_table_resistance returns, so gain and table belong
      // to the same knob position. The gain runs from about 11 to 117.
      s.gain = (51000.0 + 500000.0 * knob(s, 0)) / 4700.0;
      // An exponential sweep from 400 to 6000 Hz; the knob's middle gives about 1549 Hz.
      set_one_pole(s.tone, std::clamp(400.0 * std::pow(15.0, knob(s, 1)), 0.5, 0.49 * fs), fs);
      set_one_pole(s.post, std::min(0.49 * fs, 5600.0), fs);
      s.output_gain = 1.6 * knob(s, 2);
      break;
    }
    case CircuitVariant::klon: {
      s.gain = (15000.0 + 400000.0 * knob(s, 0)) / 1500.0;
      set_one_pole(s.tone, std::min(0.49 * fs, 1100.0), fs);
      s.blend = 0.35 + 0.65 * knob(s, 0);
      // Weight of the part above the tone filter; at knob 0.5 it is 1 and circuit_output returns
      // the signal's spectrum unaltered.
      s.treble_weight = 0.25 + 1.5 * knob(s, 1);
      s.output_gain = 1.2 * knob(s, 2);
      break;
    }
    case CircuitVariant::bigmuff: {
      s.gain = 0.15 + 3.0 * knob(s, 0);
      set_one_pole(s.dc, std::min(0.49 * fs, 12.0), fs);
      set_one_pole(s.tone, std::min(0.49 * fs, 500.0), fs);
      set_one_pole(s.tone2, std::min(0.49 * fs, 1200.0), fs);
      s.output_gain = 1.1 * knob(s, 2);
      break;
    }
    case CircuitVariant::fuzzface: {
      // Bias point: where the collector sits at its share of the supply.
      const double target = 9.0 * (0.28 + 0.42 * knob(s, 2));
      // Bisection works because the table falls as the bias rises: an output above the target
      // means the bias must go up. Knob 2 at 0.5 aims at 4.41 V, and 48 halvings shrink the 1.1 V
      // range to about 4e-15.
      double lo = -0.15;
      double hi = 0.95;
      double w = 0.0;
      for (int i = 0; i < 48; ++i) {
        w = 0.5 * (lo + hi);
        if (lookup_circuit_table(s, w) > target) {
          lo = w;
        } else {
          hi = w;
        }
      }
      s.vq = w;
      const double vol = knob(s, 3);
      const double a = 500000.0 * vol;
      // The volume pot splits into a and r, which together make 507500 ohms. At full volume rth is
      // about 7389 ohms and the gain 0.66; at zero volume a is 0 and so is the gain.
      const double r = (1.0 - vol) * 500000.0 + 7500.0;
      const double rth = a > 0.0 ? a * r / (r + a) : 0.0;
      s.gain = 15000.0 / (rth + 15000.0) * a / 507500.0;
      // The floor of 1 ohm avoids a division by zero when rth is 0; the frequency clamp then sets
      // the corner.
      set_one_pole(s.input, std::clamp(1.0 / (kCircuitPedalsTwoPi * std::max(1.0, rth * 15000.0 / (rth + 15000.0)) * 6e-10), 0.5,
                                       0.49 * fs),
                   fs);
      // Smoothing factors for time constants of 2 ms rising and 60 ms falling, so the bias shifts
      // quickly and recovers slowly.
      s.env_attack = 1.0 - std::exp(-1.0 / (0.002 * fs));
      s.env_release = 1.0 - std::exp(-1.0 / (0.06 * fs));
      set_one_pole(s.dc, std::min(0.49 * fs, 8.0), fs);
      s.output_gain = knob(s, 1) * 0.2888888888888889;
      break;
    }
    case CircuitVariant::rat: {
      // Same formula as in derive_core; the gain and the high-pass corner must use the same
      // resistance.
      const double r = (1.0 - knob(s, 0)) * 100000.0 + 47.0;
      s.gain = 100000.0 / r;
      // Turning this knob up darkens the sound: at 1 the corner is about 475 Hz, while at 0 it
      // works out near 32 kHz and the clamp takes over at ordinary rates.
      set_one_pole(s.tone, std::clamp(1.0 / (kCircuitPedalsTwoPi * (knob(s, 1) * 100000.0 + 1500.0) * 3.3e-9), 0.5, 0.49 * fs),
                   fs);
      s.output_gain = 1.4 * knob(s, 2);
      break;
    }
  }
  derive_core(s);
}

// Designs the same three low-pass sections for both directions, with the cutoff at 0.45 of the
// base rate to hold back images and aliases. It assigns whole biquads, so the filter memories are
// cleared too.
void design_oversampling(CircuitStage& s) noexcept {
  const double fs = s.rate;
  const double n = static_cast<double>(s.factor);
  s.fc = 0.45 * fs < 10.0 ? 10.0 : std::min(0.45 * fs, 0.49 * n * fs);
  const double w = kCircuitPedalsTwoPi * s.fc / (n * fs);
  const double cs = std::cos(w);
  for (std::size_t k = 0; k < 3; ++k) {
    const double alpha = std::sin(w) / (2.0 * kButterworthQ[k]);
    Biquad64 f;
    f.b0 = f.b2 = (1.0 - cs) / 2.0 / (1.0 + alpha);
    f.b1 = (1.0 - cs) / (1.0 + alpha);
    f.a1 = -2.0 * cs / (1.0 + alpha);
    f.a2 = (1.0 - alpha) / (1.0 + alpha);
    s.up[k] = f;
    s.down[k] = f;
  }
}

double cascade(std::array<Biquad64, 3>& c, double x) noexcept {
  for (Biquad64& f : c) x = process_biquad64(f, x, kFlush);
  return x;
}

// One of the bigmuff's two transistor stages: its coupling high-pass, the
// diode table and its low-pass.
double bigmuff_transistor(const CircuitStage& s, OnePole& hp, OnePole& lp, double u) noexcept {
  const double v = u - low(hp, u);
  // The 0.0035 offset makes the clipping asymmetric and leaves a constant voltage even in silence,
  // which the dc filter in circuit_output takes out.
  const double w = v + lookup_circuit_table(s, 470.0 * (v + 0.0035));
  return low(lp, w);
}

double core(CircuitStage& s, double u) noexcept {
  switch (s.variant) {
    case CircuitVariant::ts9: {
      const double hp = u - low(s.hp, u);
      return u + lookup_circuit_table(s, s.gain * hp);
    }
    case CircuitVariant::klon: {
      const double hp = u - low(s.hp, u);
      return u + s.blend * lookup_circuit_table(s, s.gain * hp);
    }
    case CircuitVariant::bigmuff: {
      u *= s.gain;
      u = bigmuff_transistor(s, s.hp, s.lp, u);
      return bigmuff_transistor(s, s.hp2, s.lp2, u);
    }
    case CircuitVariant::fuzzface: return lookup_circuit_table(s, u + s.vb);
    case CircuitVariant::rat: {
      const double v = u - low(s.hp, u);
      const double l = low(s.lp, v);
      // Limits the argument to the table's own range, so this variant does not depend on
      // extrapolation.
      return lookup_circuit_table(s, std::clamp(u + s.gain * l, -4.5, 4.5));
    }
  }
  return u;
}

}  // namespace

// Finds v where v plus the resistor's drop from the diode current equals vin. Zero or non-finite
// input returns 0 at once, as it would leave no usable bracket.
double solve_diode_pair(double vin, double r, double is, double n, double guess) noexcept {
  if (vin == 0.0 || !std::isfinite(vin)) return 0.0;
  const double nvt = n * kVt;
  const auto eval = [&](double v) {
    const double a = std::clamp(v / nvt, -60.0, 60.0);
    const double ep = std::exp(a);
    const double em = std::exp(-a);
    return std::pair{v + r * is * (ep - em) - vin, 1.0 + r * is / nvt * (ep + em)};
  };
  // The diodes can only pull the voltage toward zero, so the root lies between 0 and vin for
  // either sign.
  const double lo = std::min(0.0, vin);
  const double hi = std::max(0.0, vin);
  return safeguarded_newton(eval, lo, hi, guess > lo && guess < hi ? guess : vin / 2.0);
}

// Returns the resistance the knobs imply, or -1 for variants whose table does not depend on a
// knob. Knob values are filtered exactly as in set_circuit_knobs; the two must agree.
double circuit_table_resistance(CircuitVariant variant, const std::array<float, 8>& values,
                                std::size_t count) noexcept {
  const VariantInfo& info = info_of(variant);
  // At least two values are read even if count is smaller; knobs beyond that and non-finite values
  // take their defaults.
  const std::size_t used = std::max<std::size_t>(std::min(count, info.knobs), 2);
  const auto k = [&](std::size_t i) {
    const double v = i < used && std::isfinite(values[i]) ? values[i] : info.defaults[i];
    return std::clamp(v, 0.0, 1.0);
  };
  switch (variant) {
    case CircuitVariant::ts9: return 51000.0 + 500000.0 * k(0);
    case CircuitVariant::klon: return 15000.0 + 400000.0 * k(0);
    case CircuitVariant::fuzzface: return (1.0 - 0.985 * k(0)) * 470.0 + 6.0;
    default: return -1.0;
  }
}

bool circuit_table_current(double built, double wanted) noexcept {
  // A relative tolerance of 0.2 % spares a new solve for tiny knob moves: at 301000 ohms,
  // differences up to 602 ohms keep the old table.
  return std::fabs(built - wanted) <= 0.002 * std::fabs(wanted);
}

// The ranges here must equal x0 and x1 in info_of, since lookups compute their index from those.
// The bigmuff and rat ignore the resistance argument.
void solve_circuit_table(CircuitVariant variant, double resistance, CircuitTable& out) noexcept {
  switch (variant) {
    case CircuitVariant::ts9: fill_diode_table(out, -6.0, 6.0, resistance, 2.52e-9, 1.906); break;
    case CircuitVariant::klon: fill_diode_table(out, -6.0, 6.0, resistance, 3e-7, 1.35); break;
    case CircuitVariant::bigmuff: fill_diode_table(out, -6.0, 6.0, 470000.0, 2.52e-9, 1.906); break;
    // (y - x) / 1000 + Is (e^(y/v) - e^(-y/v)) = 0 is the diode pair
    // through 1000 Ω, scaled.
    case CircuitVariant::rat: fill_diode_table(out, -4.5, 4.5, 1000.0, 2.52e-9, 1.906); break;
    case CircuitVariant::fuzzface: fill_transistor_table(out, resistance); break;
  }
}

CircuitStage new_circuit_stage(CircuitVariant variant, double rate) {
  CircuitStage s;
  const VariantInfo& info = info_of(variant);
  s.variant = variant;
  s.rate = rate;
  s.x0 = info.x0;
  s.x1 = info.x1;
  s.step = (info.x1 - info.x0) / 2047.0;
  s.inv_step = 1.0 / s.step;
  s.log_slope = info.log_slope;
  s.knobs = info.defaults;
  s.factor = info.factor;
  design_oversampling(s);
  // These two tables are fixed, and set_circuit_knobs leaves them alone because their resistance
  // is -1. They have to be filled here.
  if (variant == CircuitVariant::bigmuff || variant == CircuitVariant::rat) {
    solve_circuit_table(variant, -1.0, s.table);
    finish_table(s);
  }
  std::array<float, 8> values{};
  for (std::size_t k = 0; k < 4; ++k) values[k] = static_cast<float>(info.defaults[k]);
  (void)set_circuit_knobs(s, values, info.knobs);
  return s;
}

// Stores the knobs, brings the table up to date if permitted and rederives the rest. Returns true
// only when the table was replaced.
bool set_circuit_knobs(CircuitStage& s, const std::array<float, 8>& values, std::size_t count,
                       const CircuitTable* prebuilt, bool solve) noexcept {
  const VariantInfo& info = info_of(s.variant);
  const std::size_t used = std::max<std::size_t>(std::min(count, info.knobs), 2);
  for (std::size_t k = 0; k < info.knobs; ++k) {
    const double v = k < used && std::isfinite(values[k]) ? values[k] : info.defaults[k];
    s.knobs[k] = std::clamp(v, 0.0, 1.0);
  }
  bool changed = false;
  const double wanted = circuit_table_resistance(s.variant, values, count);
  if (wanted > 0.0 && !circuit_table_current(s.table_resistance, wanted)) {
    if (prebuilt != nullptr) {
      // The supplied table must have been solved for these same knob values, as it is recorded
      // below under the wanted resistance.
      s.table = *prebuilt;
    } else if (solve) {
      solve_circuit_table(s.variant, wanted, s.table);
    }
    // With neither a supplied table nor permission to solve, the old table and its recorded
    // resistance stay, so a later call still sees that it is out of date.
    if (prebuilt != nullptr || solve) {
      s.table_resistance = wanted;
      finish_table(s);
      changed = true;
    }
  }
  derive(s);
  return changed;
}

void set_circuit_oversampling(CircuitStage& s, std::uint8_t factor) noexcept {
  const std::uint8_t limit = info_of(s.variant).factor;
  // A request of 0 becomes 1, and one above the variant's build factor is lowered: the ts9 turns 4
  // into 2.
  const std::uint8_t f = std::clamp<std::uint8_t>(factor, 1, limit);
  // Returning early matters for the sound: a redesign would clear the oversampling filters'
  // memories.
  if (f == s.factor) return;
  s.factor = f;
  design_oversampling(s);
  // Base-rate filters and gains do not depend on the factor, so the core's filters suffice.
  derive_core(s);
}

double lookup_circuit_table(const CircuitStage& s, double v) noexcept {
  const double b = (v - s.x0) * s.inv_step;
  // A NaN would fail both comparisons below and end up in the lower extrapolation.
  if (std::isnan(b)) return 0.0;
  if (b >= 2047.0) {
    // Joins the table without a jump, since the logarithm is 0 at x1. With a table ending at 6 and
    // slope 0.0493, an input of 12 adds about 0.034.
    if (s.log_slope > 0.0) return s.table[2047] + s.log_slope * std::log(v / s.x1);
    return s.table[2047] + (b - 2047.0) * s.step * s.slope_hi;
  }
  if (b > 0.0) {
    // b is below 2047 here, so i + 1 is at most the last entry.
    const auto i = static_cast<std::size_t>(b);
    return s.table[i] + (static_cast<double>(s.table[i + 1]) - s.table[i]) * (b - static_cast<double>(i));
  }
  // v and x0 are both negative in this branch, so their ratio is at least 1 and the logarithm is
  // defined.
  if (s.log_slope > 0.0) return s.table[0] - s.log_slope * std::log(v / s.x0);
  return s.table[0] + b * s.step * s.slope_lo;
}

namespace {

// The fuzzface's input network and envelope-moved bias; the input the
// oversampled core sees.
double circuit_input(CircuitStage& s, double x) noexcept {
  if (s.variant != CircuitVariant::fuzzface) return x;
  const double u = s.gain * low(s.input, x);
  const double a = std::fabs(u);
  // Uses the fast coefficient while the level is above the envelope and the slow one otherwise. An
  // envelope of 0.5 lowers the bias by 0.08 V.
  s.env = circuit_pedals_flush(s.env + (a - s.env) * (a > s.env ? s.env_attack : s.env_release));
  // The bias point moves down with the envelope.
  s.vb = s.vq - 0.16 * s.env;
  return u;
}

// The tone circuit after the core, at the base rate.
double circuit_output(CircuitStage& s, double y) noexcept {
  switch (s.variant) {
    case CircuitVariant::ts9: return low(s.post, low(s.tone, y)) * s.output_gain;
    case CircuitVariant::klon: {
      const double l = low(s.tone, y);
      return ((y - l) * s.treble_weight + l) * s.output_gain;
    }
    case CircuitVariant::bigmuff: {
      const double e = y - low(s.dc, y);
      const double a = low(s.tone, e);
      const double b = low(s.tone2, e);
      const double tone = s.knobs[1];
      // Crossfades between the part below 500 Hz and the part above 1200 Hz; at middle settings
      // the range between them is scooped out.
      return ((e - b) * tone * 1.5 + (1.0 - tone) * a) * s.output_gain;
    }
    case CircuitVariant::fuzzface: return (y - low(s.dc, y)) * s.output_gain;
    case CircuitVariant::rat: return low(s.tone, y) * s.output_gain;
  }
  return y;
}

// The up-sampling cascade fed a zero (the inserted samples): the same
// arithmetic as process_biquad64 with x = 0, whose products b·0 add nothing.
double cascade_zero(std::array<Biquad64, 3>& c) noexcept {
  double x = 0.0;
  bool first = true;
  for (Biquad64& f : c) {
    // Only the first section receives the zero; the later ones are fed its ringing and need the
    // full filter step.
    if (first) {
      const double y = f.s1;
      f.s1 = circuit_pedals_flush(f.s2 - f.a1 * y);
      f.s2 = circuit_pedals_flush(-f.a2 * y);
      x = y;
      first = false;
    } else {
      x = process_biquad64(f, x, kFlush);
    }
  }
  return x;
}

}  // namespace

double process_circuit_pedal_sample(CircuitStage& s, double x) noexcept {
  x = circuit_input(s, x);
  double y = 0.0;
  if (s.factor <= 1) {
    y = core(s, x);
  } else {
    const double n = s.factor;
    // The sample is followed by zeros, and multiplying it by n restores the level they take away.
    // The down filters must see each sub-sample, but only the last result is kept, which is the
    // decimation.
    for (std::uint8_t k = 0; k < s.factor; ++k) y = cascade(s.down, core(s, cascade(s.up, k == 0 ? x * n : 0.0)));
  }
  return circuit_output(s, y);
}

std::array<double, 2> process_circuit_pedal_pair(CircuitStage& a, CircuitStage& b, double xa, double xb) noexcept {
  // Stages with different factors cannot run in step, and a factor of 1 bypasses the filters, so
  // these cases go channel by channel.
  if (a.factor != b.factor || a.factor <= 1) return {process_circuit_pedal_sample(a, xa), process_circuit_pedal_sample(b, xb)};
  // Each filter chain depends only on its own state: the up cascade's
  // sub-samples, the cores and the down cascade are three chains per
  // channel, and the two channels are independent. Running them phase by
  // phase for both channels lets their latencies overlap; every operation
  // is the one process_circuit_pedal_sample does, in the same order per
  // state, so the results are identical.
  const std::size_t f = a.factor;
  std::array<double, 4> ua{};
  std::array<double, 4> ub{};
  const double n = static_cast<double>(f);
  // circuit_input runs first because it sets vb, which the fuzzface core then uses unchanged for
  // the whole group of sub-samples.
  ua[0] = cascade(a.up, circuit_input(a, xa) * n);
  ub[0] = cascade(b.up, circuit_input(b, xb) * n);
  for (std::size_t k = 1; k < f; ++k) {
    ua[k] = cascade_zero(a.up);
    ub[k] = cascade_zero(b.up);
  }
  if (a.variant == CircuitVariant::bigmuff && b.variant == CircuitVariant::bigmuff) {
    // Its two transistor stages run one after the other over all
    // sub-samples: the second stage's states depend only on the first's
    // outputs, so the order per state, and every result, stays the same.
    for (std::size_t k = 0; k < f; ++k) {
      ua[k] *= a.gain;
      ub[k] *= b.gain;
    }
    for (std::size_t k = 0; k < f; ++k) {
      ua[k] = bigmuff_transistor(a, a.hp, a.lp, ua[k]);
      ub[k] = bigmuff_transistor(b, b.hp, b.lp, ub[k]);
    }
    for (std::size_t k = 0; k < f; ++k) {
      ua[k] = bigmuff_transistor(a, a.hp2, a.lp2, ua[k]);
      ub[k] = bigmuff_transistor(b, b.hp2, b.lp2, ub[k]);
    }
  } else {
    for (std::size_t k = 0; k < f; ++k) {
      ua[k] = core(a, ua[k]);
      ub[k] = core(b, ub[k]);
    }
  }
  double ya = 0.0;
  double yb = 0.0;
  for (std::size_t k = 0; k < f; ++k) {
    ya = cascade(a.down, ua[k]);
    yb = cascade(b.down, ub[k]);
  }
  return {circuit_output(a, ya), circuit_output(b, yb)};
}

// Clears the audio memories but keeps knobs, coefficients and table. A vb of 0 does not reach the
// fuzzface core, since circuit_input recomputes it from vq beforehand.
void rest_circuit_stage(CircuitStage& s) noexcept {
  for (Biquad64& f : s.up) clear_biquad64(f);
  for (Biquad64& f : s.down) clear_biquad64(f);
  for (OnePole* f : {&s.hp, &s.hp2, &s.lp, &s.lp2, &s.tone, &s.post, &s.dc, &s.tone2, &s.input}) f->state = 0.0;
  s.env = 0.0;
  s.vb = 0.0;
}

}  // namespace kv::dsp
