/*
 * Audio is stored in float rings that carry a write slot and a flag for having gone round, and
 * clearing uses both to touch only slots that may hold signal. On these rings run a modulated
 * stage, a bucket-brigade model that compresses, filters and saturates before the ring and expands
 * and filters after it, and a pitch shifter that reads at moving delays. The last two store the
 * current sample before reading, so their delays count from the sample just written. Code that
 * writes a ring directly must keep the slot and flag correct, or a later clear would leave old
 * sound behind.
 */
#include "dsp/delay/delay_lines.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::dsp {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// NaN takes the lower limit.
double limit(double v, double lo, double hi) noexcept { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

}  // namespace

CircularLine new_circular_line(std::size_t length) {
  CircularLine line;
  // The cubic read touches four neighbouring slots and limits its delay to the length minus 3, so
  // fewer than 4 slots would leave it no valid range.
  line.s.assign(std::max<std::size_t>(length, 4), 0.0F);
  return line;
}

void clear_line(CircularLine& line) noexcept {
  const std::size_t written = line.wrapped ? line.s.size() : std::min(line.write, line.s.size());
  std::fill_n(line.s.begin(), written, 0.0F);
  line.write = 0;
  line.wrapped = false;
}

bool clear_line_part(CircularLine& line, std::size_t& budget) noexcept {
  const std::size_t written = line.wrapped ? line.s.size() : std::min(line.write, line.s.size());
  const std::size_t n = std::min(written, budget);
  // With 100 slots written and a budget of 30, slots 70 to 99 are zeroed and write becomes 70; a
  // following call with a budget of 100 finishes the job and leaves 30 unspent.
  std::fill_n(line.s.begin() + static_cast<std::ptrdiff_t>(written - n), n, 0.0F);
  line.write = written - n;
  // From here on write alone tells how much is left. On a line that had gone round, a budget of 0
  // puts write one past the last slot.
  line.wrapped = false;
  budget -= n;
  return line.write == 0;
}

double soft_limit_recirculating(double x) noexcept {
  if (x >= -1.0 && x <= 1.0) return x;
  // The curve meets the straight part at 1 with the same slope and stays within 2; an input of 2
  // gives about 1.76. NaN stays NaN.
  const double m = 1.0 + std::tanh(std::fabs(x) - 1.0);
  return x < 0.0 ? -m : m;
}

ModulatedDelay new_modulated_delay(std::size_t length, double g, double center) {
  ModulatedDelay m;
  m.line = new_circular_line(length);
  m.g = g;
  m.center = center;
  // Increment and depth are still 0, so the stage is a fixed delay at center until its owner sets
  // them.
  return m;
}

void reset_modulated_delay(ModulatedDelay& stage) noexcept {
  clear_line(stage.line);
  stage.phase = 0.0;
}

BbdLine new_bbd_line(float sample_rate, std::size_t length) {
  BbdLine b;
  b.line = new_circular_line(std::max<std::size_t>(length, 8));
  const float sr = std::max(sample_rate, 1.0F);
  b.period = 1.0F / sr;
  b.nyquist = sr / 2.0F;
  // The level followers rise with a time constant of 1.8 ms and fall with one of 12 ms.
  b.attack = 1.0F - std::exp(-1.0F / (0.0018F * sample_rate));
  b.release = 1.0F - std::exp(-1.0F / (0.012F * sample_rate));
  return b;
}

BbdOutput process_bbd_sample(BbdLine& b, float x, float delay) noexcept {
  const float n = static_cast<float>(b.line.s.size());
  float d = std::max(delay, 1.0F);
  d = std::min(d, n - 4.0F);
  // A NaN delay survives the max and min above because its comparisons are false, so it needs its
  // own test.
  if (std::isnan(d)) d = 1.0F;

  const float ax = std::fabs(x);
  b.env_in += (ax - b.env_in) * (b.env_in < ax ? b.attack : b.release);
  // An envelope of 0.1 gives unity gain, 0.4 halves the signal and 0.025 doubles it. The small
  // addend avoids dividing by zero in silence, where the gain stops at 4.
  const float gc = std::clamp(std::sqrt(0.1F / (b.env_in + 1e-6F)), 0.25F, 4.0F);

  // A longer delay means a slower clock and a darker sound: 1024 stages give about 17.9 kHz at 10
  // ms but about 600 Hz at 300 ms.
  float fc = b.stages / (2.0F * std::max(d * b.period, 1e-5F)) * 0.35F;
  fc = std::isnan(fc) ? 0.9F * b.nyquist : std::min(fc, 0.9F * b.nyquist);
  fc = std::max(fc, 200.0F);
  // A coefficient above 1 would make the one-pole filters overshoot their input.
  const float r = std::min(2.0F * std::numbers::pi_v<float> * fc * b.period, 1.0F);

  b.pre1 += (gc * x - b.pre1) * r;
  b.pre2 += (b.pre1 - b.pre2) * r;
  b.pre3 += (b.pre2 - b.pre3) * r;

  const float p = b.pre3;
  float s = p;
  if (std::fabs(p) <= 1.0F) {
    // The cubic reaches 2/3 with zero slope at 1, so it joins the constant limits smoothly.
    s = p - p * p * p / 3.0F;
  } else if (p > 1.0F) {
    s = 2.0F / 3.0F;
  } else if (p < -1.0F) {
    s = -2.0F / 3.0F;
  }
  line_push(b.line, s);

  const float dr = std::min(std::max(d, 1.0F), n - 3.0F);
  const float v = cubic_tap_read_f(b.line, dr);

  // This xorshift generator never reaches 0 from a nonzero seed. The scale below is 2^-31, which
  // maps its value to roughly -1 to 1.
  b.rng ^= b.rng << 13;
  b.rng ^= b.rng >> 17;
  b.rng ^= b.rng << 5;
  const float raw = v + b.noise * (static_cast<float>(b.rng) * 4.656612873077393e-10F - 1.0F);

  const float ar = std::fabs(raw);
  b.env_out += (ar - b.env_out) * (b.env_out < ar ? b.attack : b.release);
  // The gain moves opposite to the compressor's: an envelope of 0.4 doubles the signal and 0.025
  // halves it, which also pushes down the clock noise in quiet passages.
  const float ge = std::clamp(std::sqrt((b.env_out + 1e-6F) / 0.1F), 0.25F, 4.0F);

  b.post1 += (ge * raw - b.post1) * r;
  b.post2 += (b.post1 - b.post2) * r;
  b.post3 += (b.post2 - b.post3) * r;
  return {b.post3, raw};
}

void reset_bbd_line(BbdLine& b) noexcept {
  clear_line(b.line);
  b.env_in = b.env_out = 0.0F;
  b.pre1 = b.pre2 = b.pre3 = 0.0F;
  b.post1 = b.post2 = b.post3 = 0.0F;
  b.rng = BbdLine{}.rng;  // the clock noise restarts as built
}

PitchShifter new_pitch_shifter(double sample_rate, double capacity_ms) {
  const double want = 2.0 * std::ceil(capacity_ms / 1000.0 * sample_rate) + 8.0;
  // The finite test guards the conversion, since casting an infinite or NaN double to an integer
  // is undefined.
  const std::size_t n = std::isfinite(want) && want > 8.0 ? static_cast<std::size_t>(want) : 8;
  PitchShifter p;
  p.sample_rate = sample_rate;
  p.left.line = new_circular_line(n);
  p.right.line = new_circular_line(n);
  set_pitch_shifter_params(p, 0.0, 1.0, 60.0);
  return p;
}

void set_pitch_shifter_params(PitchShifter& p, double semitones, double mix, double window_ms) noexcept {
  p.mix = limit(mix, 0.0, 1.0);
  const double s = limit(semitones, -24.0, 24.0);
  const double w_ms = limit(window_ms, 5.0, 120.0);
  // An octave up gives -1, an octave down 0.5 and no shift 0; this is how many samples the read
  // delay grows per sample.
  const double rate = 1.0 - std::exp2(s / 12.0);
  p.left.rate = rate;
  p.right.rate = rate;
  const double raw = std::round(w_ms / 1000.0 * p.sample_rate);
  const auto top = [](const PitchShifterChannel& c) {
    // Half the ring less 2 keeps the longest read delay, window + 1, well inside the stored
    // signal.
    return std::max(static_cast<double>(c.line.s.size() / 2) - 2.0, 1.0);
  };
  p.left.window = limit(raw, 1.0, top(p.left));
  // The right window is 6 % longer, so the two channels do not crossfade in step.
  p.right.window = limit(std::round(raw * 1.06), 1.0, top(p.right));
}

namespace {

// Does the bookkeeping of line_push separately, because the pitch shifter stores its sample first
// and still needs the old write slot for its reads.
void advance_shifter_write(CircularLine& line, std::size_t w, std::size_t n) noexcept {
  if (w + 1 == n) {
    line.write = 0;
    line.wrapped = true;
  } else {
    line.write = w + 1;
  }
}

}  // namespace

double pitch_shifter_process_sample(PitchShifterChannel& c, double x) noexcept {
  std::vector<float>& s = c.line.s;
  const std::size_t n = s.size();
  const std::size_t w = c.line.write;
  s[w] = static_cast<float>(x);
  // With practically no shift the input returns undelayed and the phase rests.
  if (std::fabs(c.rate) < 1e-6) {
    const double out = s[w];
    advance_shifter_write(c.line, w, n);
    return out;
  }
  c.phase += c.rate / c.window;
  // A few turns at most for sane settings; the bound keeps a pathological
  // phase from spinning.
  for (int turns = 0; c.phase >= 1.0 && turns < 8; ++turns) c.phase -= 1.0;
  for (int turns = 0; c.phase < 0.0 && turns < 8; ++turns) c.phase += 1.0;
  // Also catches a NaN or infinite phase, which the loops above cannot bring back into range.
  if (!(c.phase >= 0.0 && c.phase < 1.0)) c.phase = 0.0;

  const double nd = static_cast<double>(n);
  double num = 0.0;
  double den = 0.0;
  double first = 0.0;
  for (int k = 0; k < 3; ++k) {
    double p = c.phase + static_cast<double>(k) / 3.0;
    if (p >= 1.0) p -= 1.0;
    // The delay is at least 1, so the newer neighbour used for interpolation is at most the sample
    // just written, never the oldest slot beyond it.
    double pos = static_cast<double>(w) - (c.window * p + 1.0);
    while (pos < 0.0) pos += nd;
    while (pos >= nd) pos -= nd;
    auto j = static_cast<std::size_t>(std::floor(pos));
    if (j >= n) j -= n;
    const double f = pos - static_cast<double>(j);
    const std::size_t j1 = j + 1 == n ? 0 : j + 1;
    const double tap = static_cast<double>(s[j]) * (1.0 - f) + static_cast<double>(s[j1]) * f;
    // The weight is 0 where a tap jumps from one end of the window to the other, which hides the
    // jump. The other two taps, a third of a turn apart, carry the sound meanwhile.
    const double a = 0.5 - 0.5 * lfo_cos(kTwoPi * p);
    if (k == 0) first = tap;
    num += a * tap;
    den += a;
  }
  advance_shifter_write(c.line, w, n);
  return den > 1e-9 ? num / den : first;
}

void reset_pitch_shifter(PitchShifter& p) noexcept {
  for (PitchShifterChannel* c : {&p.left, &p.right}) {
    clear_line(c->line);
    c->phase = 0.0;
  }
}

PitchStereo process_pitch_kind_sample(PitchShifter& p, float left, float right) noexcept {
  const double l = std::isfinite(left) ? left : 0.0;
  const double r = std::isfinite(right) ? right : 0.0;
  // The shifter runs even at mix 0, so its lines hold current signal when the mix is raised.
  const double wl = pitch_shifter_process_sample(p.left, l);
  const double wr = pitch_shifter_process_sample(p.right, r);
  return {static_cast<float>(wl * p.mix + l * (1.0 - p.mix)), static_cast<float>(wr * p.mix + r * (1.0 - p.mix))};
}

}  // namespace kv::dsp
