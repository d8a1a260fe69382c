/*
 * Holds five per-sample processors: a gate, an expander, a de-esser, a harmonic enhancer for the
 * lows and a generator of an octave-down tone. Each works on a state owned by the caller, which
 * carries envelopes, filter memory and derived coefficients from one sample to the next. The first
 * four take their parameters with each sample and rederive coefficients when cached settings
 * differ, three of them at 128-sample intervals; the last relies on set_subboost_params having
 * been called beforehand. The reset functions clear signal history and leave the derived
 * coefficients in place.
 */
#include "dsp/dynamics/dynamics_kinds.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::dsp {

namespace {

// Filter and envelope tails smaller than this become zero, so they do not linger as subnormal
// floats, which are slow on many processors.
constexpr float kFloor = 1e-15F;

float flush(float v) noexcept { return std::fabs(v) >= kFloor ? v : 0.0F; }  // NaN fails it too
double flush64(double v) noexcept { return std::fabs(v) >= 1e-15 ? v : 0.0; }  // NaN fails it too
float dynamics_kinds_finite_or_zero(float v) noexcept { return std::isfinite(v) ? v : 0.0F; }
float dynamics_kinds_clamp01(float v) noexcept { return std::isnan(v) ? 0.0F : std::clamp(v, 0.0F, 1.0F); }
// The floor of 1e-9 keeps the logarithm finite and reads silence as -90 dB.
float db_of_power(float p) noexcept { return 10.0F * std::log10(std::max(p, 1e-9F)); }

// Second-order Butterworth low- and high-pass at f for `rate`.
void design_band(BandCoeffs& lo, BandCoeffs& hi, double f, double rate) noexcept {
  const double w = 2.0 * std::numbers::pi * f / rate;
  const double cw = std::cos(w);
  // This is sin(w) / (2Q) with Q = 1/sqrt(2), the Butterworth value. Dividing by n below
  // normalises the leading feedback coefficient to 1, which is why it is not stored.
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double n = 1.0 + alpha;
  lo.b0 = lo.b2 = static_cast<float>((1.0 - cw) / 2.0 / n);
  lo.b1 = static_cast<float>((1.0 - cw) / n);
  hi.b0 = hi.b2 = static_cast<float>((1.0 + cw) / 2.0 / n);
  hi.b1 = static_cast<float>(-(1.0 + cw) / n);
  lo.a1 = hi.a1 = static_cast<float>(-2.0 * cw / n);
  lo.a2 = hi.a2 = static_cast<float>((1.0 - alpha) / n);
}

// One section in transposed direct form II.
float section(const BandCoeffs& c, float& s1, float& s2, float x) noexcept {
  const float y = c.b0 * x + s1;
  // s1 takes the old s2, so it has to be updated before s2 is overwritten.
  s1 = flush(c.b1 * x - c.a1 * y + s2);
  s2 = flush(c.b2 * x - c.a2 * y);
  return y;
}

// Two equal Butterworth sections in series form a fourth-order Linkwitz-Riley filter. Low and high
// bands made this way are each 6 dB down at the crossover and add up to a flat magnitude, which
// the de-esser's split mode relies on.
float run_band(const BandCoeffs& c, BandPair& b, float x) noexcept {
  const float y = section(c, b.s[0], b.s[1], x);
  return section(c, b.s[2], b.s[3], y);
}

// The crossover frequency clamped to [lo, 0.49 sr], at least 20 and at most
// 0.49 of the filter rate.
float band_freq(float freq, float lo, float hi_abs, float sr) noexcept {
  // The upper bound is raised to lo if needed, because std::clamp requires ordered bounds. At a
  // rate of 2000 Hz with lo 1000 this step gives 1000, and the next line lowers it to 980, below
  // half the rate.
  float f = std::isnan(freq) ? lo : std::clamp(freq, lo, std::max(std::min(hi_abs, 0.49F * sr), lo));
  f = std::min(std::max(f, 20.0F), 0.49F * sr);
  return f;
}

}  // namespace

// ---- gate -----------------------------------------------------------------

StereoSample process_gate_sample(GateState& g, float left, float right, float side_left, float side_right,
                                 const GateParams& p, float sr) noexcept {
  if (p.on == 0) return {left, right};
  if (p.threshold != g.c_threshold || p.attack != g.c_attack || p.hold != g.c_hold || p.release != g.c_release ||
      p.range != g.c_range || sr != g.c_rate) {
    g.open_level = std::pow(10.0F, p.threshold / 20.0F);
    // Closing 6 dB lower stops chatter around the threshold: at -40 dB the gate opens at 0.01 and
    // stays open down to about 0.005.
    g.close_level = std::pow(10.0F, (p.threshold - 6.0F) / 20.0F);
    // Capped at 1 so that a positive range cannot turn the closed gate into a boost.
    g.range_gain = std::min(std::pow(10.0F, p.range / 20.0F), 1.0F);
    g.attack_coef = std::exp(-1.0F / std::max(p.attack * sr, 1.0F));
    g.release_coef = std::exp(-1.0F / std::max(p.release * sr, 1.0F));
    g.env_coef = std::exp(-1.0F / std::max(0.005F * sr, 1.0F));
    const double hold = static_cast<double>(std::max(p.hold, 0.0F)) * sr;
    // Converting an out-of-range float to an integer is undefined, so huge holds saturate and NaN
    // becomes 0. A hold of 0.05 s at 48000 Hz gives 2400 samples.
    g.hold_samples = !(hold > 0.0) ? 0U : hold >= 4294967295.0 ? 4294967295U : static_cast<std::uint32_t>(hold);
    g.c_threshold = p.threshold;
    g.c_attack = p.attack;
    g.c_hold = p.hold;
    g.c_release = p.release;
    g.c_range = p.range;
    g.c_rate = sr;
  }
  float level = std::max(std::fabs(side_left), std::fabs(side_right));
  if (std::isnan(level)) level = std::fabs(side_left);
  // An infinite level would stay in the envelope for good, as multiplying by the decay leaves it
  // infinite.
  if (!std::isfinite(level)) level = 0.0F;
  // The envelope jumps to a new peak at once and falls with a 5 ms time constant.
  g.env = g.env < level ? level : g.env * g.env_coef;

  float target = 1.0F;
  // The hold is reloaded while the level is at or above the opening level and runs down only once
  // it is below the closing level. During the hold the target stays 1 and the gate stays open, so
  // a level that climbs back over the closing level keeps it open.
  if (g.env >= g.open_level) {
    g.hold_left = g.hold_samples;
    g.open = true;
  } else if (g.open && g.env >= g.close_level) {
    // still open inside the hysteresis
  } else if (g.hold_left > 0) {
    --g.hold_left;
  } else {
    g.open = false;
    target = g.range_gain;
  }
  const float coef = target > g.gain ? g.attack_coef : g.release_coef;
  float v = g.gain * coef + (1.0F - coef) * target;
  if (std::fabs(v) < kFloor) v = 0.0F;
  // A non-finite gain falls back to the closed gain; otherwise it would feed into the next
  // sample's smoothing.
  if (!std::isfinite(v)) v = g.range_gain;
  g.gain = std::min(std::max(v, g.range_gain), 1.0F);
  const float m = dynamics_kinds_clamp01(p.mix);
  return {dynamics_kinds_finite_or_zero(m * g.gain * left + (1.0F - m) * left),
          dynamics_kinds_finite_or_zero(m * g.gain * right + (1.0F - m) * right)};
}

void reset_gate(GateState& g) noexcept {
  // Starts fully closed, so the next sound fades in with the attack time.
  g.gain = g.range_gain;
  g.hold_left = 0;
  g.env = 0.0F;
  g.open = false;
}

// ---- expander -------------------------------------------------------------

StereoSample process_expander_sample(ExpanderState& e, float left, float right, const ExpanderParams& p,
                                     float sr) noexcept {
  if (p.on == 0) {
    e.gain_db = 0.0F;
    // Clearing the flag is enough to drop the old envelope: the next active sample overwrites it
    // with its own power.
    e.started = false;
    return {left, right};
  }
  // Only the time coefficients wait for the counter; threshold, ratio, range, mode and mix act on
  // the sample they arrive with.
  if (e.counter == 0 && (p.attack != e.c_attack || p.release != e.c_release || sr != e.c_rate)) {
    e.attack_coef = std::exp(-1.0F / (std::max(p.attack, 0.00001F) * sr));
    e.release_coef = std::exp(-1.0F / (std::max(p.release, 0.00001F) * sr));
    e.c_attack = p.attack;
    e.c_release = p.release;
    e.c_rate = sr;
  }
  e.counter = (e.counter + 1) & 127U;
  float pw = (left * left + right * right) * 0.5F;
  if (!std::isfinite(pw)) pw = 0.0F;
  if (!e.started) {
    e.env = pw;
    e.started = true;
  }
  const float coef = pw > e.env ? e.attack_coef : e.release_coef;
  e.env = flush((1.0F - coef) * pw + coef * e.env);
  // Decibels below the threshold; at or above it the gain stays at 0 dB.
  const float w = p.threshold - db_of_power(e.env);
  float gain_db = 0.0F;
  if (w > 0.0F) {
    const float r = std::max(p.ratio, 1.0F);
    // Mode 1 lifts quiet signals and the other modes push them further down, both limited by the
    // range. At 10 dB below the threshold with ratio 2 and range 40, mode 1 gives +5 dB and the
    // others -10 dB.
    gain_db = p.mode == 1 ? std::min((1.0F - 1.0F / r) * w, p.range) : -std::min((r - 1.0F) * w, p.range);
  }
  e.gain_db = gain_db;
  const float g = std::pow(10.0F, gain_db / 20.0F);
  const float m = p.mix;
  return {left * (1.0F - m) + left * g * m, right * (1.0F - m) + right * g * m};
}

void reset_expander(ExpanderState& e) noexcept {
  e.env = 0.0F;
  e.gain_db = 0.0F;
  e.started = false;
}

// ---- de-esser -------------------------------------------------------------

StereoSample process_deesser_sample(DeEsserState& d, float left, float right, const DeEsserParams& p,
                                    float sr) noexcept {
  if (p.on == 0) {
    d.gain_reduction = 0.0F;
    return {left, right};
  }
  if (d.counter == 0) {
    if (sr != d.c_rate) {
      // Attack and release are fixed at 0.5 ms and 60 ms, so they depend on the sample rate alone.
      d.attack_coef = std::exp(-1.0F / std::max(0.0005F * sr, 1.0F));
      d.release_coef = std::exp(-1.0F / std::max(0.06F * sr, 1.0F));
      d.c_rate = sr;
    }
    for (std::size_t c = 0; c < 2; ++c) {
      d.filter_rate[c] = sr;
      const float f = band_freq(p.freq, 1000.0F, 0.49F * sr, sr);
      if (f != d.c_freq[c]) {
        design_band(d.low_coeffs[c], d.high_coeffs[c], f, sr);
        d.c_freq[c] = f;
      }
    }
  }
  d.counter = (d.counter + 1) & 127U;
  // Bad samples are zeroed ahead of the recursive filters, and the dry path uses the same cleaned
  // values.
  const float xl = dynamics_kinds_finite_or_zero(left);
  const float xr = dynamics_kinds_finite_or_zero(right);
  const float low_l = run_band(d.low_coeffs[0], d.low[0], xl);
  const float low_r = run_band(d.low_coeffs[1], d.low[1], xr);
  const float high_l = run_band(d.high_coeffs[0], d.high[0], xl);
  const float high_r = run_band(d.high_coeffs[1], d.high[1], xr);
  // The louder channel's high band drives one shared reduction, which keeps the stereo image in
  // place.
  const float detector = std::max(std::fabs(high_l), std::fabs(high_r));
  const float over = 20.0F * std::log10(std::max(detector, 1e-9F)) - p.threshold;
  // The whole excess over the threshold is removed, up to the range: with range 6, an excess of 4
  // dB asks for 4 and one of 10 dB asks for 6.
  const float target = over > 0.0F ? std::min(over, p.range) : 0.0F;
  const float coef = target > d.gain_reduction ? d.attack_coef : d.release_coef;
  d.gain_reduction = (1.0F - coef) * target + coef * d.gain_reduction;
  const float g = std::pow(10.0F, -d.gain_reduction / 20.0F);
  // Mode 1 turns down the full signal; the other modes turn down the high band and add the low
  // band back untouched.
  const float pl = p.mode == 1 ? xl * g : low_l + high_l * g;
  const float pr = p.mode == 1 ? xr * g : low_r + high_r * g;
  return {xl * (1.0F - p.mix) + pl * p.mix, xr * (1.0F - p.mix) + pr * p.mix};
}

void reset_deesser(DeEsserState& d) noexcept {
  for (std::size_t c = 0; c < 2; ++c) {
    d.low[c] = BandPair{};
    d.high[c] = BandPair{};
  }
  d.gain_reduction = 0.0F;
}

// ---- sub enhancer ---------------------------------------------------------

StereoSample process_subenh_sample(SubEnhancer& s, float left, float right, const SubEnhancerParams& p,
                                   float sr) noexcept {
  if (p.on == 0) {
    s.meter = 0.0F;
    return {left, right};
  }
  if (s.counter == 0) {
    if (sr != s.c_rate) {
      // Pole of a DC blocker with its corner near 20 Hz, about 0.9974 at 48000 Hz. The upper clamp
      // keeps it below 1, where the recursion would stop decaying.
      s.dc_coef = std::clamp(1.0F - 2.0F * std::numbers::pi_v<float> * 20.0F / std::max(sr, 1.0F), 0.0F, 0.9999F);
      s.c_rate = sr;
    }
    for (std::size_t c = 0; c < 2; ++c) {
      s.filter_rate[c] = sr;
      const float f = band_freq(p.freq, 30.0F, 200.0F, sr);
      if (f != s.c_freq[c]) {
        BandCoeffs unused;
        design_band(s.coeffs[c], unused, f, sr);
        s.c_freq[c] = f;
      }
    }
  }
  s.counter = (s.counter + 1) & 127U;
  const float x[2] = {dynamics_kinds_finite_or_zero(left), dynamics_kinds_finite_or_zero(right)};
  const float a = std::pow(10.0F, p.amount / 20.0F);
  float h[2];
  for (std::size_t c = 0; c < 2; ++c) {
    // Drive 0 leaves the low band at its level and drive 1 multiplies it by 4.
    const float u = run_band(s.coeffs[c], s.low[c], x[c]) * (p.drive * 3.0F + 1.0F);
    // Mode 1 rectifies, which doubles the frequency of a sine but adds an offset that the DC
    // blocker removes. The other modes use a cubic soft clip that adds odd harmonics; it levels
    // off at 2/3 for an input of 1, where its slope reaches zero.
    if (p.mode == 1) {
      const float r = std::fabs(u);
      h[c] = flush(r - s.prev_rect[c] + s.dc_coef * s.prev_dc[c]);
      s.prev_rect[c] = r;
      s.prev_dc[c] = h[c];
    } else {
      const float cl = std::clamp(u, -1.0F, 1.0F);
      h[c] = cl - cl * cl * cl / 3.0F;
    }
  }
  const float peak = std::max(std::fabs(a * h[0]), std::fabs(a * h[1]));
  // Per-sample meter coefficients, a quick rise and a slow fall; their duration in seconds varies
  // with the sample rate.
  const float coef = peak > s.meter ? 0.3F : 0.9995F;
  s.meter = flush(s.meter * coef + (1.0F - coef) * peak);
  // The generated signal is added to the full input, so mix scales the effect without lowering the
  // dry level.
  return {x[0] + p.mix * a * h[0], x[1] + p.mix * a * h[1]};
}

void reset_subenh(SubEnhancer& s) noexcept {
  for (std::size_t c = 0; c < 2; ++c) {
    s.low[c] = BandPair{};
    s.prev_rect[c] = 0.0F;
    s.prev_dc[c] = 0.0F;
  }
  s.meter = 0.0F;
}

// ---- sub boost ------------------------------------------------------------

namespace {

SubBoostSection lowpass64(double f, double sr) noexcept {
  const double w = 2.0 * std::numbers::pi * f / sr;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / 1.414;
  const double n = 1.0 + alpha;
  return {(1.0 - cw) / 2.0 / n, (1.0 - cw) / n, (1.0 - cw) / 2.0 / n, -2.0 * cw / n, (1.0 - alpha) / n};
}

// Double precision matters at low cutoffs: at 40 Hz and 48000 Hz the feedback coefficients lie
// near -1.993 and 0.993, where small rounding errors shift the response.
double run64(const SubBoostSection& c, std::array<double, 2>& s, double x) noexcept {
  const double y = c.b0 * x + s[0];
  s[0] = flush64(c.b1 * x - c.a1 * y + s[1]);
  s[1] = flush64(c.b2 * x - c.a2 * y);
  return y;
}

// NaN becomes 0, so a NaN amount or blend bypasses the effect.
double unit(double v) noexcept { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

}  // namespace

void set_subboost_params(SubBoost& s, double freq, double amount, double weight, double blend, double harmonics,
                         double sr) noexcept {
  s.sample_rate = sr;
  const double f = std::isnan(freq) ? 40.0 : std::clamp(freq, 40.0, 200.0);
  s.in_coeffs = lowpass64(f, sr);
  s.out_coeffs = lowpass64(std::max(f, 20.0), sr);
  s.amount = unit(amount);
  s.weight = unit(weight);
  s.blend = unit(blend);
  s.harmonics = unit(harmonics);
  // Uses the clamped weight, so it must follow that assignment. The decay time runs from 0.05 s at
  // weight 0 to 0.35 s at weight 1.
  s.env_decay = std::exp(-1.0 / std::max((0.3 * s.weight + 0.05) * sr, 1.0));
}

StereoSample process_subboost_sample(SubBoost& s, float left, float right) noexcept {
  if (s.amount <= 0.0 || s.blend <= 0.0) return {left, right};
  const double x[2] = {std::isfinite(left) ? left : 0.0, std::isfinite(right) ? right : 0.0};
  double out[2];
  for (std::size_t c = 0; c < 2; ++c) {
    const double m = run64(s.in_coeffs, s.in_state[c], x[c]);
    // The sign flips at each upward zero crossing, once per cycle, so a full swing of the sign
    // takes two cycles: an 80 Hz input gives a 40 Hz square wave. The previous value is stored
    // after this test, which needs the old one.
    if (m > 0.0 && s.prev[c] <= 0.0) s.sign[c] = -s.sign[c];
    s.prev[c] = m;
    const double am = std::fabs(m);
    s.env[c] = s.env[c] < am ? am : s.env[c] * s.env_decay;
    // The square wave takes the envelope's loudness, and the second low-pass rounds off its edges.
    double v = run64(s.out_coeffs, s.out_state[c], s.env[c] * s.sign[c]);
    // Dividing by tanh(3) keeps 1 at 1 while smaller values are raised; harmonics fades from the
    // plain to the shaped tone.
    if (s.harmonics > 0.0) v += (std::tanh(3.0 * v) / std::tanh(3.0) - v) * s.harmonics;
    // The two dry terms add up to x, so blend scales just the added tone: amount 0.5 and blend 0.5
    // add 0.45 * v.
    out[c] = (v * s.amount * 1.8 + x[c]) * s.blend + x[c] * (1.0 - s.blend);
  }
  return {static_cast<float>(out[0]), static_cast<float>(out[1])};
}

void reset_subboost(SubBoost& s) noexcept {
  for (std::size_t c = 0; c < 2; ++c) {
    s.in_state[c] = {};
    s.out_state[c] = {};
    // Must not be zero, because negating zero would leave the generated tone silent.
    s.sign[c] = 1.0;
    s.prev[c] = 0.0;
    s.env[c] = 0.0;
  }
}

}  // namespace kv::dsp
