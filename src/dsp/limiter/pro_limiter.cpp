/*
 * Limits a stereo signal by looking ahead for peaks and turning the delayed audio down in time.
 * Each sample passes through input gain, DC removal and saturation, and its estimated peak enters
 * a sliding maximum; that maximum sets a target gain, which limiter_release_step follows with
 * instant attack and shaped recovery. The two channel gains are linked, applied to the delayed
 * signal and clamped at the ceiling. The output's peak and mean square are stored and steer the
 * release of the following samples. Delay and window must share one length, which
 * set_limiter_params ensures.
 */
#include "dsp/limiter/pro_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

namespace kv::dsp {

namespace {

// Wrapping with & needs kLimiterRing to be a power of two.
constexpr std::size_t kMask = kLimiterRing - 1;

// Both rings get their full size here, so later look-ahead changes need no allocation. dc_coef
// places the DC blocker's pole for 5 Hz, about 0.99935 at 48 kHz.
LimiterChannel new_limiter_channel(double sr) {
  LimiterChannel c;
  c.delay.assign(kLimiterRing, 0.0F);
  c.window.values.assign(kLimiterRing, 0.0F);
  c.window.index.assign(kLimiterRing, 0);
  c.dc_coef = 1.0 - 2.0 * std::numbers::pi * 5.0 / sr;
  return c;
}

void empty_window(WindowMax& w, std::size_t length) noexcept {
  w.head = w.tail = w.count = 0;
  w.counter = 0;
  w.length = length;
}

// Dividing by tanh of the drive keeps an input of 1 at 1. Character 1 bends positive and negative
// halves differently, which adds even harmonics; character 2 adds a small sine and so reaches
// about 1.007 at full scale.
double shape(double x, std::uint8_t character) noexcept {
  switch (character) {
    case 1: return x >= 0.0 ? std::tanh(2.5 * x) / std::tanh(2.5) : std::tanh(2.0 * x) / std::tanh(2.0);
    case 2: return std::tanh(2.0 * x) / std::tanh(2.0) + 0.05 * std::sin(3.0 * x);
    default: return std::tanh(1.5 * x) / std::tanh(1.5);
  }
}

// Catmull-Rom curve through p1 at t = 0 and p2 at t = 1; p0 and p3 only shape the slopes.
double catmull(double p0, double p1, double p2, double p3, double t) noexcept {
  return 0.5 * (2.0 * p1 + (p2 - p0) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t * t +
                (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * t * t * t);
}

// Pre-stage of one channel: DC blocker, saturation, inter-sample estimate.
double front(const ProLimiter& lim, LimiterChannel& c, double& x) noexcept {
  // x is changed in place, because the caller delays and limits the processed signal, not the raw
  // input.
  const LimiterParams& p = lim.params;
  if (p.dc_removal != 0) {
    const double y = x - c.dc_in + c.dc_coef * c.dc_out;
    c.dc_in = x;
    c.dc_out = std::fabs(y) < 1e-18 ? 0.0 : y;
    x = y;
  }
  if (p.character_amount > 0.0001) x += (shape(x, p.character) - x) * p.character_amount;
  const double p0 = c.hist[0], p1 = c.hist[1], p2 = c.hist[2], p3 = x;
  // The curve between the two middle samples needs x as its far neighbour, so a sample's own peak
  // is reported two samples after it arrives. p2 is left out because it becomes p1 on the next
  // call.
  const double est = std::max({std::fabs(p1), std::fabs(catmull(p0, p1, p2, p3, 0.25)),
                               std::fabs(catmull(p0, p1, p2, p3, 0.5)), std::fabs(catmull(p0, p1, p2, p3, 0.75))});
  c.hist[0] = p1;
  c.hist[1] = p2;
  c.hist[2] = p3;
  return est;
}

double target_gain(const ProLimiter& lim, double peak) noexcept {
  // Written as a negation so that a NaN peak also gives unity gain.
  if (!(peak > 1e-9)) return 1.0;
  const double base = peak > lim.threshold ? lim.ceiling / peak : 1.0;
  const double knee = lim.params.knee;
  if (knee <= 0.0) return std::min(base, 1.0);
  const double k = knee / 2.0;
  const double n = std::pow(10.0, k / 20.0);
  if (peak <= lim.threshold / n) return 1.0;
  if (peak >= lim.threshold * n) return std::min(base, 1.0);
  const double x = 20.0 * std::log10(peak / lim.threshold);
  // Across the knee the reduction grows quadratically: with a 6 dB knee it is 0 dB at 3 dB below
  // the threshold, 0.75 dB at it and 3 dB at 3 dB above. Taking the smaller of this and base never
  // allows more gain than the ceiling does.
  return std::min(std::pow(10.0, -(x + k) * (x + k) / (2.0 * knee) / 20.0), base > 0.0 ? base : 1.0);
}

double delayed(LimiterChannel& c, double x) noexcept {
  if (c.length == 0) return x;
  // Reading the slot before overwriting it gives a delay of exactly length samples.
  const double out = c.delay[c.write];
  c.delay[c.write] = static_cast<float>(x);
  if (++c.write >= c.length) c.write = 0;
  return out;
}

}  // namespace

ProLimiter new_pro_limiter(double sample_rate) {
  ProLimiter lim;
  lim.sample_rate = sample_rate;
  lim.left = new_limiter_channel(sample_rate);
  lim.right = new_limiter_channel(sample_rate);
  // Steps for time constants of 1 ms, 50 ms and 400 ms. The first two feed the transient detector,
  // the third the mean square used in the release.
  lim.crest_fast = 1.0 - std::exp(-1.0 / (0.001 * sample_rate));
  lim.crest_slow = 1.0 - std::exp(-1.0 / (0.05 * sample_rate));
  lim.ms_step = 1.0 - std::exp(-1.0 / (0.4 * sample_rate));
  // The construction settings, applied as a change so every factor is set.
  LimiterParams start;
  lim.params.lookahead = -1.0;
  set_limiter_params(lim, start);
  return lim;
}

void set_limiter_params(ProLimiter& lim, const LimiterParams& p) noexcept {
  if (p == lim.params) return;
  // Must be compared before the new settings overwrite the old ones.
  const bool lookahead_changed = p.lookahead != lim.params.lookahead;
  lim.params = p;
  if (lookahead_changed) {
    const double want = std::round(p.lookahead / 1000.0 * lim.sample_rate);
    const double n = std::isnan(want) ? 0.0 : std::clamp(want, 0.0, static_cast<double>(kLimiterRing));
    lim.lookahead_samples = static_cast<std::uint64_t>(n);
    // Delay and window restart together, since a peak from the old length would no longer line up
    // with its sample. 5 ms at 48 kHz gives 240 samples.
    for (LimiterChannel* c : {&lim.left, &lim.right}) {
      c->length = lim.lookahead_samples;
      c->write = 0;
      std::fill(c->delay.begin(), c->delay.end(), 0.0F);
      empty_window(c->window, lim.lookahead_samples);
    }
  }
  lim.input_gain = std::pow(10.0, p.input_gain / 20.0);
  lim.ceiling = std::pow(10.0, p.ceiling / 20.0);
  // Capped at the ceiling, so limiting never starts above it.
  lim.threshold = std::min(std::pow(10.0, p.threshold / 20.0), lim.ceiling);
  lim.output_gain = std::pow(10.0, std::min(p.auto_gain, 0.0) / 20.0);
}

// Values fall from head to tail, so the head is the maximum; a new value first removes smaller or
// equal ones that can no longer win. With length 3, pushing 5, 3, 4, 1 returns 5, 5, 5, 4: the 4
// removes the 3, and the 5 expires on the fourth push. Length 0 expires everything and returns x
// itself.
float window_max_push(WindowMax& w, float x) noexcept {
  const auto len = static_cast<std::int64_t>(w.length);
  while (w.count > 0 && w.counter - w.index[w.head] >= len) {
    w.head = (w.head + 1) & kMask;
    --w.count;
  }
  while (w.count > 0) {
    const std::size_t last = (w.tail + kMask) & kMask;
    if (!(x >= w.values[last])) break;
    w.tail = last;
    --w.count;
  }
  if (w.count == kLimiterRing) {  // never with W <= 4096; keeps the ring whole regardless
    w.head = (w.head + 1) & kMask;
    --w.count;
  }
  w.values[w.tail] = x;
  w.index[w.tail] = w.counter;
  w.tail = (w.tail + 1) & kMask;
  ++w.count;
  ++w.counter;
  return w.values[w.head];
}

double limiter_release_step(const ProLimiter& lim, LimiterChannel& c, double target, double t) noexcept {
  const LimiterParams& p = lim.params;
  // Attack is immediate; the look-ahead delay is what lets the reduction arrive before the peak.
  if (target < c.gain) {
    c.gain = target;
    if (p.release_mode == 2) c.hold = static_cast<std::int64_t>(std::round(lim.sample_rate * 0.001));
    return c.gain;
  }
  double rel = p.release;
  // Peak over RMS of earlier output, in dB. The small constants keep silence away from log(0) and
  // a zero divisor.
  const double crest = 20.0 * std::log10((c.peak + 1e-9) / std::sqrt(c.ms + 1e-12));
  if (p.release_mode == 1) {
    // A crest of 13 dB leaves the release unchanged, 23 dB halves it and 11.5 dB lengthens it by
    // about 11 %, so punchy material recovers faster.
    const double g = (std::clamp(crest, 11.5, 23.0) - 13.0) / 10.0;
    rel = std::clamp(rel * std::exp2(-g), 1.0, 2000.0);
  } else if (p.release_mode == 2) {
    if (c.hold > 0) {
      --c.hold;
      return c.gain;
    }
    // Dense material gets up to four times the release: the factor is 4 up to 9 dB, 2.5 at 13.5 dB
    // and 1 from 18 dB.
    rel *= crest <= 9.0 ? 4.0 : crest >= 18.0 ? 1.0 : (crest - 9.0) / -9.0 * 3.0 + 4.0;
  }
  if (t > 0.7 && p.style == 1) return c.gain;
  // Recovery heads for unity and not for target; the first branch pulls the gain down again
  // whenever a target lies below it.
  c.gain = 1.0 - (1.0 - c.gain) * std::exp(-1.0 / std::max(lim.sample_rate * rel / 1000.0, 1.0));
  return c.gain;
}

LimiterStereo process_limiter_sample(ProLimiter& lim, double left, double right) noexcept {
  const LimiterParams& p = lim.params;
  // Bypass returns the input without the look-ahead delay and leaves all state frozen.
  if (p.on == 0) return {left, right};
  double xl = std::isfinite(left) ? left * lim.input_gain : 0.0;
  double xr = std::isfinite(right) ? right * lim.input_gain : 0.0;
  const double el = front(lim, lim.left, xl);
  const double er = front(lim, lim.right, xr);
  const double d = window_max_push(lim.left.window, static_cast<float>(el));
  const double e = window_max_push(lim.right.window, static_cast<float>(er));

  const auto detect = [&](LimiterChannel& c, double x) {
    c.fast_ms += (x * x - c.fast_ms) * lim.crest_fast;
    c.slow_ms += (x * x - c.slow_ms) * lim.crest_slow;
    // The inverse of this value is a 0 to 1 transient measure: a fast-to-slow ratio of 1.05 gives
    // 0.5 and a ratio of 2 about 0.98. The fallback for near silence is 1 + exp(0.2), the result
    // for a ratio of 1.
    return c.slow_ms > 1e-9 ? 1.0 + std::exp(-4.0 * (c.fast_ms / c.slow_ms - 1.05)) : 2.22140275816017;
  };
  const double hl = detect(lim.left, xl);
  const double hr = detect(lim.right, xr);
  const double t = std::max(1.0 / hl, 1.0 / hr);

  double tl = target_gain(lim, d);
  double tr = target_gain(lim, e);
  if (p.style == 3) {
    // Style 3 lowers the targets by up to 2 dB as t rises, while style 2 raises them by up to 12 %
    // but never above 1.
    const double s = std::pow(10.0, -2.0 * t / 20.0);
    tl *= s;
    tr *= s;
  } else if (p.style == 2) {
    tl = std::min(tl * (1.0 + 0.12 * t), 1.0);
    tr = std::min(tr * (1.0 + 0.12 * t), 1.0);
  }
  double gl = limiter_release_step(lim, lim.left, tl, t);
  double gr = limiter_release_step(lim, lim.right, tr, t);
  if (p.release_mode == 2) {
    const double hold_for = p.release / 1000.0 * lim.sample_rate;
    for (auto [c, peak, g] : {std::tuple{&lim.left, d, &gl}, std::tuple{&lim.right, e, &gr}}) {
      if (peak >= lim.threshold) {
        c->over_count = 0.0;
      } else {
        c->over_count += 1.0;
        if (c->over_count >= hold_for) {
          // After a full release time below the threshold the gain returns to 1 in one step, 4800
          // samples for 100 ms at 48 kHz. The local copy must change as well, because it was taken
          // before this loop.
          c->gain = 1.0;
          *g = 1.0;
        }
      }
    }
  }
  // t moves the link from release_link to transient_link. At k = 1 both channels take the lower
  // gain, which holds the stereo image still; at k = 0 they are independent.
  const double k = std::clamp((1.0 - t) * p.release_link + t * p.transient_link, 0.0, 1.0);
  const double m = std::min(gl, gr);
  const double g_l = gl * (1.0 - k) + m * k;
  const double g_r = gr * (1.0 - k) + m * k;
  const double v = std::min(g_l, g_r);
  const double reduction = v <= 0.0 ? 120.0 : -std::max(20.0 * std::log10(v), -120.0);
  lim.max_gr = std::max(lim.max_gr, reduction);

  double out[2];
  const double dl = delayed(lim.left, xl);
  const double dr = delayed(lim.right, xr);
  const double gains[2] = {g_l, g_r};
  const double ins[2] = {dl, dr};
  LimiterChannel* chans[2] = {&lim.left, &lim.right};
  for (int ch = 0; ch < 2; ++ch) {
    // The clamp catches whatever the gain let through. Delta then outputs what limiting removed
    // instead of the limited signal.
    double y = std::clamp(ins[ch] * gains[ch], -lim.ceiling, lim.ceiling);
    if (p.delta != 0) y = ins[ch] - y;
    if (lim.output_gain != 1.0) y *= lim.output_gain;
    LimiterChannel& c = *chans[ch];
    c.peak = std::max(std::fabs(y), 0.999 * c.peak);
    c.ms += (y * y - c.ms) * lim.ms_step;
    out[ch] = y;
  }
  return {out[0], out[1]};
}

void reset_pro_limiter(ProLimiter& lim) noexcept {
  for (LimiterChannel* c : {&lim.left, &lim.right}) {
    std::fill(c->delay.begin(), c->delay.end(), 0.0F);
    c->write = 0;
    // The look-ahead length is kept, so the window still matches the delay after a reset.
    empty_window(c->window, lim.lookahead_samples);
    c->dc_in = c->dc_out = 0.0;
    c->hist[0] = c->hist[1] = c->hist[2] = 0.0;
    c->gain = 1.0;
    c->hold = 0;
    c->peak = c->ms = c->fast_ms = c->slow_ms = c->over_count = 0.0;
  }
  lim.max_gr = 0.0;
}

// Returns the deepest reduction in positive dB since the last call or reset, then starts again
// from 0.
double take_limiter_meter(ProLimiter& lim) noexcept {
  const double v = lim.max_gr;
  lim.max_gr = 0.0;
  return v;
}

}  // namespace kv::dsp
