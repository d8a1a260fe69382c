/*
 * Each effect here is a plain state struct driven by free functions: a setter limits the settings
 * and derives coefficients, a per-sample function advances the state, and a reset clears the
 * signal memory while the settings stay. Setters that need a sample rate read it from the struct,
 * so it has to be in place before they run. Lofi and the exciter share one second-order section
 * routine, while the autofilter keeps two integrator states per channel. Input is made finite
 * before it can reach a filter or held value, because those feed later samples.
 */
#include "dsp/colour/colour_kinds.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/scalar_math.hpp"

namespace kv::dsp {

namespace {

constexpr double kPi = std::numbers::pi;

// Decaying filter states would otherwise linger as extremely small numbers, which are slow on many
// processors. NaN fails the comparison and passes through, so this does not repair a state that is
// already bad.
double flush(double x) noexcept { return std::fabs(x) < 1e-15 ? 0.0 : x; }
// The test comes after the narrowing because a finite double such as 1e39 no longer fits a float.
float out32(double y) noexcept {
  const auto f = static_cast<float>(y);
  return std::isfinite(f) ? f : 0.0F;
}

}  // namespace

double process_section64(const Section64& c, Section64State& s, double x) noexcept {
  const double y = c.b0 * x + s.s1;
  // This line must run before the next one, since it needs s2 from the previous sample.
  s.s1 = flush(c.b1 * x - c.a1 * y + s.s2);
  s.s2 = flush(c.b2 * x - c.a2 * y);
  return y;
}

Section64 design_colour_lowpass(double freq, double sample_rate) noexcept {
  const double w = 2.0 * kPi * freq / sample_rate;
  const double cw = std::cos(w);
  // Dividing by 1.414 is dividing by 2Q with Q near 0.707, which gives an essentially flat
  // passband without a resonant peak.
  const double alpha = std::sin(w) / 1.414;
  const double a0 = 1.0 + alpha;
  return {(1.0 - cw) / 2.0 / a0, (1.0 - cw) / a0, (1.0 - cw) / 2.0 / a0, -2.0 * cw / a0, (1.0 - alpha) / a0};
}

Section64 design_colour_highpass(double freq, double sample_rate) noexcept {
  const double w = 2.0 * kPi * freq / sample_rate;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / 1.414;
  const double a0 = 1.0 + alpha;
  // The three numerator terms sum to zero, so a constant input is removed completely.
  return {(1.0 + cw) / 2.0 / a0, -(1.0 + cw) / a0, (1.0 + cw) / 2.0 / a0, -2.0 * cw / a0, (1.0 - alpha) / a0};
}

// ---- lofi -------------------------------------------------------------------

Lofi new_lofi(double sample_rate) noexcept {
  Lofi s;
  s.sample_rate = sample_rate;
  return s;
}

void set_lofi_params(Lofi& s, double bits, double tone, double mix) noexcept {
  const double b = std::clamp(std::floor(within(bits, 1.0, 16.0) + 0.5), 1.0, 16.0);
  const double t = within(tone, 200.0, 18000.0);
  // Mix is stored ahead of the early return, so it changes even when no coefficient has to be
  // rebuilt.
  s.mix = within(mix, 0.0, 1.0);
  // The cached values start as NaN, which equals nothing, so the first call gets past this test.
  if (b == s.c_bits && t == s.c_tone && s.sample_rate == s.c_rate) return;
  s.c_bits = b;
  s.c_tone = t;
  s.c_rate = s.sample_rate;
  s.steps = std::exp2(b);
  const double sr = s.sample_rate;
  // A rate that is not a positive number leaves the hold and filter as they
  // were: every bound below would be meaningless.
  if (!(sr > 0.0) || !std::isfinite(sr)) return;
  s.lowpass = design_colour_lowpass(std::min(t, 0.49 * sr), sr);
  // New values are taken at twice the tone frequency, but at no less than 6000 per second. A tone
  // of 1000 Hz at 48000 Hz gives 6000 / 48000 = 0.125, one new value every 8 samples.
  s.phase_step = std::min(std::max(2.0 * t, 6000.0), std::max(sr, 6000.0)) / sr;
}

StereoSample process_lofi_sample(Lofi& s, float left, float right) noexcept {
  // The bypass returns before the phase, held values and filter advance, so they resume from where
  // they stopped.
  if (s.mix <= 0.0) return {left, right};
  const double in[2] = {finite0(left), finite0(right)};
  double out[2];
  for (int c = 0; c < 2; ++c) {
    s.phase[c] += s.phase_step;
    if (s.phase[c] >= 1.0) {
      // Subtracting 1 instead of zeroing keeps the fraction, so the average rate is exact: a step
      // of 0.75 takes three new values in four samples.
      s.phase[c] -= 1.0;
      s.held[c] = std::floor(in[c] * s.steps + 0.5) / s.steps;
    }
    const double filtered = process_section64(s.lowpass, s.filter[c], s.held[c]);
    out[c] = s.mix * filtered + (1.0 - s.mix) * in[c];
  }
  return {out32(out[0]), out32(out[1])};
}

void reset_lofi(Lofi& s) noexcept {
  s.filter = {};
  s.held = {};
  s.phase = {1.0, 1.0};
}

// ---- autofilter -------------------------------------------------------------

Autofilter new_autofilter(double sample_rate) noexcept {
  Autofilter s;
  s.sample_rate = sample_rate;
  // This is the setter's resonance formula at res = 6, giving a Q of about 4.25.
  s.k = 1.0 / (0.7 + 11.3 * ((6.0 - 0.5) / 17.5));
  s.lfo_step = 2.0 * kPi / sample_rate;
  // The floor of 20 keeps the upper limit from falling below the lower one in the clamps of the
  // sample function.
  s.max_cutoff = std::max(0.45 * sample_rate, 20.0);
  return s;
}

void set_autofilter_params(Autofilter& s, double freq, double rate, double depth, double res) noexcept {
  s.base = within(freq, 20.0, 18000.0);
  s.rate = within(rate, 0.05, 12.0);
  s.depth = within(depth, 0.0, 1.0);
  // A res of 0.5 maps to Q 0.7 and 18 maps to Q 12; k is the inverse, so a smaller k means more
  // resonance.
  s.k = 1.0 / (0.7 + 11.3 * within((res - 0.5) / 17.5, 0.0, 1.0));
  s.lfo_step = 2.0 * kPi * s.rate / s.sample_rate;
}

StereoSample process_autofilter_sample(Autofilter& s, float left, float right) noexcept {
  const double phase = s.lfo_phase;
  s.lfo_phase += s.lfo_step;
  if (s.lfo_phase >= 2.0 * kPi) s.lfo_phase -= 2.0 * kPi;
  // Full depth sweeps two octaves either way, so a base of 800 Hz moves between 200 and 3200 Hz.
  // The right channel runs a quarter cycle ahead of the left.
  const double cutoff[2] = {
      std::clamp(s.base * std::exp2(2.0 * s.depth * std::sin(phase)), 20.0, s.max_cutoff),
      std::clamp(s.base * std::exp2(2.0 * s.depth * std::sin(phase + kPi / 2.0)), 20.0, s.max_cutoff)};
  // The filter has memory, so a non-finite input sample enters as silence.
  const double in[2] = {finite0(left), finite0(right)};
  double out[2];
  for (int c = 0; c < 2; ++c) {
    const double g = std::tan(kPi * cutoff[c] / s.sample_rate);
    // The loop through both integrators is solved in closed form here, so band already includes
    // this sample's own feedback and no extra sample of delay enters the loop.
    const double band = (s.s1[c] + g * (in[c] - s.s2[c])) / (1.0 + g * (s.k + g));
    const double low = s.s2[c] + g * band;
    s.s1[c] = flush(2.0 * band - s.s1[c]);
    s.s2[c] = flush(2.0 * low - s.s2[c]);
    out[c] = low;
  }
  return {out32(out[0]), out32(out[1])};
}

void reset_autofilter(Autofilter& s) noexcept {
  s.lfo_phase = 0.0;
  s.s1 = {};
  s.s2 = {};
}

// ---- exciter ----------------------------------------------------------------

Exciter new_exciter(double sample_rate) noexcept {
  Exciter s;
  s.sample_rate = sample_rate;
  // Designs the high-pass at once, while amount 0 leaves the effect bypassed.
  set_exciter_params(s, 3000.0, 0.0);
  return s;
}

void set_exciter_params(Exciter& s, double freq, double amount) noexcept {
  s.amount = within(amount, 0.0, 1.0);
  const double f = std::min(within(freq, 1000.0, 12000.0), 0.49 * s.sample_rate);
  if (f == s.c_freq) return;
  s.c_freq = f;
  s.highpass = design_colour_highpass(f, s.sample_rate);
}

StereoSample process_exciter_sample(Exciter& s, float left, float right) noexcept {
  if (s.amount <= 0.0) return {left, right};
  const double in[2] = {finite0(left), finite0(right)};
  double out[2];
  for (int c = 0; c < 2; ++c) {
    const double h = process_section64(s.highpass, s.filter[c], in[c]);
    const double q = 0.12 * h * h;
    // The bias q makes the curve asymmetric, and subtracting tanh(q) keeps silence at 0. For h = 1
    // the result is about 0.90, for h = -1 about -1.08.
    const double shaped = (std::tanh(h + q) - std::tanh(q)) / kExciterNorm;
    out[c] = in[c] + 1.5 * s.amount * shaped;
  }
  return {out32(out[0]), out32(out[1])};
}

void reset_exciter(Exciter& s) noexcept { s.filter = {}; }

// ---- bitcrush ---------------------------------------------------------------

void set_bitcrush_params(Bitcrush& s, double bits, double rate, double mix) noexcept {
  s.bits = within(bits, 1.0, 16.0);
  // With 8 bits there are 255 intervals between -1 and 1; with 1 bit there is one, leaving only
  // the two end values.
  s.levels = std::exp2(std::floor(s.bits + 0.5)) - 1.0;
  // The hold counts down one sample at a time: an unbounded rate would freeze
  // the held value for good, past any later setting, so the rate stays
  // within its key's range.
  s.rate = within(rate, 1.0, 32.0);
  s.mix = within(mix, 0.0, 1.0);
}

StereoSample process_bitcrush_sample(Bitcrush& s, float left, float right) noexcept {
  const double in[2] = {finite0(left), finite0(right)};
  double out[2];
  for (int c = 0; c < 2; ++c) {
    if (s.countdown[c] <= 1e-9) {
      s.held[c] = std::floor((in[c] * 0.5 + 0.5) * s.levels + 0.5) / s.levels * 2.0 - 1.0;
      // Adding the rate to what is left, instead of overwriting it, carries the fraction over. A
      // rate of 2.5 holds for 3 samples, then 2, and so on.
      s.countdown[c] += s.rate;
    }
    s.countdown[c] -= 1.0;
    out[c] = in[c] * (1.0 - s.mix) + s.held[c] * s.mix;
  }
  return {out32(out[0]), out32(out[1])};
}

void reset_bitcrush(Bitcrush& s) noexcept {
  s.held = {};
  s.countdown = {};
}

// ---- imager -----------------------------------------------------------------

Imager new_imager(double sample_rate) noexcept {
  Imager s;
  s.sample_rate = sample_rate;
  return s;
}

void set_imager_params(Imager& s, double width, double mono, double mix, double bass_mono_hz) noexcept {
  s.width = within(width, 0.0, 2.0);
  s.mono = within(mono, 0.0, 1.0);
  s.mix = within(mix, 0.0, 1.0);
  const double f = std::min(within(bass_mono_hz, 0.0, 1e300), 0.49 * s.sample_rate);
  // A coefficient of 0 marks the bass stage as off. For 120 Hz at 48000 Hz it is about 0.984.
  s.bass_coef = f > 0.0 ? std::exp(-2.0 * kPi * f / s.sample_rate) : 0.0;
}

StereoSample process_imager_sample(Imager& s, float left, float right) noexcept {
  const double l = finite0(left);
  const double r = finite0(right);
  double side = (l - r) / 2.0;
  if (s.bass_coef > 0.0) {
    s.lp = flush((1.0 - s.bass_coef) * side + s.bass_coef * s.lp);
    // Removing the low part of the side signal leaves the bass equal in both channels, while mid
    // is untouched.
    side -= s.lp;
  }
  const double mid = (l + r) / 2.0;
  // Width 1 with mono 0 and the bass stage off reproduces the input; width 0 or mono 1 leaves only
  // mid.
  const double w = (1.0 - s.mono) * s.width * side;
  return {out32((mid + w) * s.mix + l * (1.0 - s.mix)), out32((mid - w) * s.mix + r * (1.0 - s.mix))};
}

void reset_imager(Imager& s) noexcept { s.lp = 0.0; }

}  // namespace kv::dsp
