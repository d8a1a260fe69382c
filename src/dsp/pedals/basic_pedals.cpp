/*
 * Turns knob values into filter coefficients for the guitar board's simple pedals and runs the
 * wah, auto-wah and spring one sample at a time; boost and eq get their coefficients here. Setters
 * leave the filter memories alone, so a knob can move while sound is passing. The spring depends
 * on order: new_spring_pedal sizes the rings and stores the rate, set_spring_params derives the
 * lines from both, and process_spring_sample then reads, filters and writes back around each ring.
 */
#include "dsp/pedals/basic_pedals.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/eq/biquad.hpp"

namespace kv::dsp {

namespace {

constexpr double kBasicPedalsPi = std::numbers::pi;
constexpr double kBasicPedalsTwoPi = 2.0 * std::numbers::pi;

// Snaps tiny values to zero so that decaying feedback states do not linger as slow denormals. A
// NaN fails the comparison and passes through.
double flush(double v, double limit) noexcept { return std::fabs(v) < limit ? 0.0 : v; }

// Copies the five coefficients one by one because assigning a whole Biquad64 would also overwrite
// s1 and s2 and click on a retune.
void store(Biquad64& f, double b0, double b1, double b2, double a0, double a1, double a2) noexcept {
  const Biquad64Coeffs c = normalised_biquad64(b0, b1, b2, a0, a1, a2);
  f.b0 = c.b0;
  f.b1 = c.b1;
  f.b2 = c.b2;
  f.a1 = c.a1;
  f.a2 = c.a2;
}

}  // namespace

void design_high_shelf64(Biquad64& f, double freq, double gain_db, double q, double rate) noexcept {
  // Dividing by 40 gives the square root of the linear gain, which the formulas apply twice: +6 dB
  // gives a = 1.41, and a squared is about 2.
  const double a = std::pow(10.0, gain_db / 40.0);
  const double w = kBasicPedalsTwoPi * freq / rate;
  const double cs = std::cos(w);
  const double t = 2.0 * std::sqrt(a) * std::sin(w) / (2.0 * q);
  store(f, a * ((a + 1.0) + (a - 1.0) * cs + t), -2.0 * a * ((a - 1.0) + (a + 1.0) * cs),
        a * ((a + 1.0) + (a - 1.0) * cs - t), (a + 1.0) - (a - 1.0) * cs + t, 2.0 * ((a - 1.0) - (a + 1.0) * cs),
        (a + 1.0) - (a - 1.0) * cs - t);
}

void design_low_shelf64(Biquad64& f, double freq, double gain_db, double q, double rate) noexcept {
  const double a = std::pow(10.0, gain_db / 40.0);
  const double w = kBasicPedalsTwoPi * freq / rate;
  const double cs = std::cos(w);
  const double t = 2.0 * std::sqrt(a) * std::sin(w) / (2.0 * q);
  store(f, a * ((a + 1.0) - (a - 1.0) * cs + t), 2.0 * a * ((a - 1.0) - (a + 1.0) * cs),
        a * ((a + 1.0) - (a - 1.0) * cs - t), (a + 1.0) + (a - 1.0) * cs + t, -2.0 * ((a - 1.0) + (a + 1.0) * cs),
        (a + 1.0) + (a - 1.0) * cs - t);
}

void design_peak64(Biquad64& f, double freq, double gain_db, double q, double rate) noexcept {
  const double a = std::pow(10.0, gain_db / 40.0);
  const double w = kBasicPedalsTwoPi * freq / rate;
  const double cs = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * q);
  store(f, 1.0 + alpha * a, -2.0 * cs, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cs, 1.0 - alpha / a);
}

void set_boost_params(BoostPedal& b, double gain_db, double tone, double rate) noexcept {
  b.gain = std::pow(10.0, gain_db / 20.0);
  // The 0.49 limit keeps the corner below half the sample rate, where sin(w) is still positive and
  // the poles stay stable.
  const double f = std::min(0.49 * rate, 2500.0);
  // Tone 0..1 is a -6..+6 dB shelf; 0.5 is flat.
  design_high_shelf64(b.left, f, 12.0 * tone - 6.0, 0.9, rate);
  design_high_shelf64(b.right, f, 12.0 * tone - 6.0, 0.9, rate);
}

// Both channels get identical coefficients but keep separate states. A band at 0 dB has a = 1,
// which makes numerator and denominator equal, so it passes the signal unchanged.
void set_eq_pedal_params(EqPedal& e, const std::array<double, 5>& g, double rate) noexcept {
  for (auto* set : {&e.left, &e.right}) {
    design_low_shelf64((*set)[0], std::min(0.49 * rate, 100.0), g[0], 0.9, rate);
    design_peak64((*set)[1], std::min(0.49 * rate, 300.0), g[1], 1.0, rate);
    design_peak64((*set)[2], std::min(0.49 * rate, 800.0), g[2], 1.0, rate);
    design_peak64((*set)[3], std::min(0.49 * rate, 2500.0), g[3], 1.0, rate);
    design_high_shelf64((*set)[4], std::min(0.49 * rate, 6000.0), g[4], 0.9, rate);
  }
}

void set_wah_params(WahPedal& w, double pos, double range, double peak, double mix, double rate) noexcept {
  pos = std::clamp(pos, 0.0, 1.0);
  range = std::clamp(range, 0.0, 1.0);
  peak = std::clamp(peak, 0.0, 1.0);
  mix = std::clamp(mix, 0.0, 1.0);
  // Sweeps exponentially from 380 Hz at the heel to a top of 1100 Hz (range 0) to 3000 Hz (range
  // 1). With range 1, pos 0.5 lands on the geometric mean, about 1068 Hz.
  double fc = 380.0 * std::pow((1900.0 * range + 1100.0) / 380.0, pos);
  if (fc < 20.0) {
    fc = 20.0;
  } else if (fc > 0.45 * rate) {
    fc = 0.45 * rate;
  }
  // k is 1/Q: Q runs from 1.6 with peak and pos at 0 to 6.2 with both at 1, so the peak sharpens
  // as the pedal moves up.
  const double k = 1.0 / (1.6 + 3.4 * peak + 1.2 * pos);
  // Needs the 0.45 limit above: tan has its pole at half the rate, and past it g would turn
  // negative.
  const double g = std::tan(kBasicPedalsPi * fc / rate);
  w.a1 = 1.0 / (1.0 + g * (g + k));
  w.a2 = g * w.a1;
  w.a3 = g * w.a2;
  w.resonance = 0.8 * peak + 0.5;
  w.wet = mix;
  w.dry = 1.0 - mix;
  w.fc = fc;
}

double process_wah_sample(WahPedal& w, std::size_t channel, double x) noexcept {
  WahChannel& c = w.ch[channel];
  // Trapezoidal state-variable filter. ic1 and ic2 are its integrator memories; lp is computed
  // just to advance ic2, while the output is the band-pass plus a little of the input.
  const double e = x - c.ic2;
  const double bp = w.a1 * c.ic1 + w.a2 * e;
  const double lp = c.ic2 + w.a2 * c.ic1 + w.a3 * e;
  c.ic1 = flush(2.0 * bp - c.ic1, 1e-18);
  c.ic2 = flush(2.0 * lp - c.ic2, 1e-18);
  return (bp * w.resonance + 0.12 * x) * w.wet + w.dry * x;
}

AutowahPedal new_autowah_pedal(double sample_rate) noexcept {
  AutowahPedal a;
  a.rate = std::max(sample_rate, 1.0);
  a.increment = kBasicPedalsTwoPi / a.rate;
  a.upper = 0.45 * a.rate;
  return a;
}

void set_autowah_params(AutowahPedal& a, double freq, double lfo_rate, double depth, double res) noexcept {
  a.centre = std::clamp(freq, 20.0, 18000.0);
  // Uses the rate stored by new_autowah_pedal, so the pedal has to be built for the right sample
  // rate first.
  a.increment = kBasicPedalsTwoPi * std::clamp(lfo_rate, 0.05, 12.0) / a.rate;
  a.depth = std::clamp(depth, 0.0, 1.0);
  a.damping = 1.0 / (11.3 * std::clamp(res, 0.0, 1.0) + 0.7);
}

std::array<double, 2> process_autowah_sample(AutowahPedal& a, double left, double right) noexcept {
  // The right channel's sweep runs a quarter cycle ahead of the left.
  const std::array<double, 2> s{std::sin(a.phase), std::sin(a.phase + kBasicPedalsPi / 2.0)};
  a.phase += a.increment;
  if (a.phase >= kBasicPedalsTwoPi) a.phase -= kBasicPedalsTwoPi;
  const std::array<double, 2> x{left, right};
  std::array<double, 2> out{};
  for (std::size_t c = 0; c < 2; ++c) {
    // Depth 1 moves the corner two octaves each way: a centre of 800 Hz sweeps from 200 to 3200
    // Hz.
    double f = a.centre * std::exp2(2.0 * a.depth * s[c]);
    if (f < 20.0) f = 20.0;
    if (f > a.upper) f = a.upper;
    const double g = std::tan(kBasicPedalsPi * f / a.rate);
    WahChannel& st = a.ch[c];
    // The same filter as the wah's, solved directly for bp; g changes on each sample here, so
    // precomputed a1 to a3 would gain nothing.
    const double bp = (st.ic1 + g * (x[c] - st.ic2)) / (1.0 + g * (g + a.damping));
    const double lp = st.ic2 + g * bp;
    st.ic1 = flush(2.0 * bp - st.ic1, 1e-15);
    st.ic2 = flush(2.0 * lp - st.ic2, 1e-15);
    out[c] = lp;
  }
  return out;
}

SpringPedal new_spring_pedal(double sample_rate) {
  SpringPedal s;
  s.rate = sample_rate;
  std::size_t length = 1;
  // The longest base delay is 45 ms times 1.18, about 53 ms; 60 ms plus 8 samples leaves room for
  // the modulation. At 48 kHz this asks for 2888 samples and gets 4096. The power of two lets a
  // mask wrap the read positions even when the unsigned subtraction goes below zero.
  const std::size_t need = static_cast<std::size_t>(std::ceil(0.06 * sample_rate)) + 8;
  while (length < need) length <<= 1U;
  for (SpringLine& line : s.lines) {
    line.ring.assign(length, 0.0F);
    line.mask = length - 1;
    line.delay = static_cast<std::size_t>(std::floor(0.035 * sample_rate));
    line.increment = kBasicPedalsTwoPi * 1.7 / sample_rate;
  }
  set_spring_params(s);
  return s;
}

// Needs rings already sized by new_spring_pedal: with empty ones the delay clamp below would have
// its upper limit under its lower one.
void set_spring_params(SpringPedal& s) noexcept {
  s.wet = std::clamp(s.mix, 0.0, 1.0);
  const double drip = std::isnan(s.drip) ? 1.0 : std::clamp(std::round(s.drip), 1.0, 3.0);
  s.active = static_cast<std::size_t>(drip);
  const double d = std::clamp(s.decay, 0.0, 1.0);
  const double c = s.tone < 0.0 ? 0.15 : 0.15 + 0.8 * std::min(s.tone, 1.0);
  const double t = std::clamp(s.tension, 0.0, 1.0);
  const double u = 0.5 + 0.2 * t;
  const double base_ms = 45.0 - 25.0 * t;
  constexpr std::array<double, 3> kFactor{1.0, 1.18, 0.86};
  for (std::size_t k = 0; k < 3; ++k) {
    SpringLine& line = s.lines[k];
    const double length = static_cast<double>(line.ring.size());
    // The upper limit leaves room for up to 3 samples of modulation and the interpolation
    // neighbour, whose farthest slot is the one about to be overwritten.
    const double delay = std::clamp(std::floor(base_ms * kFactor[k] * s.rate / 1000.0), 8.0, length - 4.0);
    line.delay = static_cast<std::size_t>(delay);
    line.tone = std::clamp(c, 0.02, 0.98);
    line.feedback = std::clamp(0.6 + 0.34 * d, 0.0, 0.96);
    // Coefficients rise along the chain and stay below 1, as stability demands: tension 0.5 gives
    // 0.492 at the first all-pass and 0.684 at the last.
    for (std::size_t i = 0; i < kSpringAllpasses; ++i)
      line.ap_coef[i] = std::min(0.95, std::clamp(u, 0.0, 0.93) * (0.82 + 0.32 * static_cast<double>(i) / 27.0));
    double f = s.rate / delay;
    if (f < 60.0) {
      f = 60.0;
    } else if (f > 0.45 * s.rate) {
      f = 0.45 * s.rate;
    }
    // A = 1.6 directly: 40·log10(1.6) dB through the peak design.
    design_peak64(line.peak, f, 40.0 * std::log10(1.6), 1.2, s.rate);
  }
  // Dividing by the root of the line count keeps the loudness about level as lines are added.
  s.output_gain = 0.7 / std::sqrt(static_cast<double>(s.active));
}

namespace {

// The first N lines' all-pass chains, step by step side by side; N is fixed
// so the running values stay in registers.
template <std::size_t N>
void spring_allpasses(std::array<SpringLine, 3>& lines, std::array<double, 3>& io) noexcept {
  std::array<double, N> v{};
  for (std::size_t k = 0; k < N; ++k) v[k] = io[k];
  for (std::size_t i = 0; i < kSpringAllpasses; ++i) {
    for (std::size_t k = 0; k < N; ++k) {
      SpringLine& line = lines[k];
      const double c = line.ap_coef[i];
      // First-order all-pass: equal gain at all frequencies but a frequency-dependent delay, which
      // smears echoes into chirps. It reads the previous input and output, so both are stored
      // afterwards.
      const double out = flush(c * line.ap_out[i] + line.ap_in[i] - c * v[k], 1e-15);
      line.ap_in[i] = v[k];
      line.ap_out[i] = out;
      v[k] = out;
    }
  }
  for (std::size_t k = 0; k < N; ++k) io[k] = v[k];
}

}  // namespace

std::array<double, 2> process_spring_sample(SpringPedal& s, double left, double right) noexcept {
  // At zero wet the lines stand still, so an old tail resumes when the mix comes up again.
  if (s.wet <= 0.0) return {left, right};
  const double u = (left + right) / 2.0;
  const std::size_t active = std::min<std::size_t>(s.active, 3);
  // Each line's 28 all-passes form one long dependency chain; the lines are
  // independent, so their chains run step by step side by side (the same
  // operations per line, in the same order: identical results).
  std::array<double, 3> o{};
  std::array<double, 3> v{};
  for (std::size_t k = 0; k < active; ++k) {
    SpringLine& line = s.lines[k];
    line.phase += line.increment;
    if (line.phase > kBasicPedalsPi) line.phase -= kBasicPedalsTwoPi;
    const double d = (std::sin(line.phase) + 1.0) * line.depth + static_cast<double>(line.delay);
    const double h = std::floor(d);
    // write is the next slot to fill, so write - hi holds the sample from hi steps ago.
    const auto hi = static_cast<std::size_t>(h);
    const double a = line.ring[(line.write - hi) & line.mask];
    const double b = line.ring[(line.write - hi - 1) & line.mask];
    o[k] = a + (b - a) * (d - h);
    line.damping = flush(line.damping + (o[k] - line.damping) * line.tone, 1e-15);
    // Slowly follows the input's mean; subtracting it below keeps a constant offset from building
    // up in the feedback loop.
    line.dc = flush(line.dc + (u - line.dc) * 0.002, 1e-15);
    v[k] = line.feedback * line.damping + (u - line.dc);
  }
  switch (active) {
    case 1: spring_allpasses<1>(s.lines, v); break;
    case 2: spring_allpasses<2>(s.lines, v); break;
    default: spring_allpasses<3>(s.lines, v); break;
  }
  double sum_l = 0.0;
  double sum_r = 0.0;
  for (std::size_t k = 0; k < active; ++k) {
    SpringLine& line = s.lines[k];
    // Written after the reads, since this slot still holds the oldest sample.
    line.ring[line.write] = static_cast<float>(flush(v[k], 1e-15));
    line.write = (line.write + 1) & line.mask;
    const double tap = process_biquad64(line.peak, o[k], 1e-15);
    if (k == 1) {
      sum_r += tap;
    } else {
      sum_l += tap;
    }
  }
  const double wet_r = active == 1 ? sum_l : sum_r;
  return {left * (1.0 - s.wet) + sum_l * s.output_gain * s.wet, right * (1.0 - s.wet) + wet_r * s.output_gain * s.wet};
}

void rest_spring_pedal(SpringPedal& s) noexcept {
  for (SpringLine& line : s.lines) {
    std::fill(line.ring.begin(), line.ring.end(), 0.0F);
    line.write = 0;
    line.ap_in.fill(0.0);
    line.ap_out.fill(0.0);
    line.damping = 0.0;
    line.dc = 0.0;
    line.phase = 0.0;
    clear_biquad64(line.peak);
  }
}

}  // namespace kv::dsp
