/*
 * Implements three swept stereo effects that share one pattern: advance a phase in radians,
 * low-pass the previous wet output into a feedback signal, add it to the input, process, and
 * remember the new wet output. Chorus and flanger modulate delay lines and can switch between
 * plain lines and the BBD lines; the phaser sweeps a chain of all-pass stages instead. The right
 * channel runs the same sweep at a phase offset set by the width. Setters derive increments and
 * delays from the stored sample rate, so a state must come from its constructor before it is set,
 * run or reset.
 */
#include "dsp/modulation/sweep_kinds.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/util/convert.hpp"
#include "dsp/scalar_math.hpp"

namespace kv::dsp {

namespace {

constexpr double kPi = std::numbers::pi;
// Slightly unequal rates make the chorus voices drift against each other rather than repeat one
// fixed pattern.
constexpr std::array<double, 4> kVoiceRates{1.0, 0.9272, 1.0613, 0.8951};
constexpr std::array<double, 4> kVoiceStart{0.0, kPi / 2.0, kPi, 3.0 * kPi / 2.0};

// Takes off at most one turn per call, which is enough because the setters hold rates to 8 Hz.
void advance(double& phase, double increment) noexcept {
  phase += increment;
  if (phase > kTwoPiDouble) phase -= kTwoPiDouble;
}
double frac(double x) noexcept { return x - std::floor(x); }
// Triangle over an angle in radians: 1 at 0, -1 at π. frac accepts angles past one turn, so
// callers need not wrap phase plus offset.
double tri(double x) noexcept { return 4.0 * std::fabs(frac(x / kTwoPiDouble) - 0.5) - 1.0; }
std::size_t line_length(double seconds, double sr) noexcept {
  return static_cast<std::size_t>(std::max(std::ceil(seconds * sr) + 8.0, 8.0));
}

}  // namespace

// ---- chorus -------------------------------------------------------------------

ChorusState new_bbd_pair(double sample_rate) {
  ChorusState s;
  // 47 ms is exactly the longest delay the setter can produce, a 35 ms centre plus a 12 ms sweep;
  // line_length adds 8 samples on top.
  const std::size_t n = line_length(0.047, sample_rate);
  s.left_line = new_circular_line(n);
  s.right_line = new_circular_line(n);
  s.left_bbd = new_bbd_line(static_cast<float>(sample_rate), n);
  s.right_bbd = new_bbd_line(static_cast<float>(sample_rate), n);
  s.sample_rate = sample_rate;
  s.phase = kVoiceStart;
  s.increment = kTwoPiDouble * 0.8 / sample_rate;
  s.centre = 0.012 * sample_rate;
  s.sweep = 0.00288 * sample_rate;
  s.offset = 0.6 * kPi;
  s.out_coef = 1.0 - std::exp(-kTwoPiDouble * 9000.0 / sample_rate);
  s.fb_coef = 1.0 - std::exp(-kTwoPiDouble * 6000.0 / sample_rate);
  return s;
}

void set_chorus_params(ChorusState& s, const ChorusParams& p) noexcept {
  const double sr = s.sample_rate;
  s.rate = p.rate;
  s.depth = p.depth;
  s.delay_ms = p.delay;
  s.width = p.width;
  s.mix = p.mix;
  s.voices = p.voices;
  s.feedback_param = p.feedback;
  s.bbd_mode = p.mode > 0.5 ? 1 : 0;
  s.increment = kTwoPiDouble * within(p.rate, 0.05, 8.0) / sr;
  const double centre_ms = within(p.delay, 1.0, 35.0);
  s.centre = centre_ms * sr / 1000.0;
  // Limiting the sweep to 0.6 of the centre keeps the shortest delay at 0.4 of it or more. From a
  // 20 ms centre upwards the 12 ms cap takes over: a 35 ms centre would otherwise sweep by 21 ms
  // and overrun the line.
  s.sweep = std::min(0.6 * centre_ms, 12.0) * within(p.depth, 0.0, 1.0) * sr / 1000.0;
  s.offset = within(p.width, 0.0, 1.0) * kPi;
  // The count indexes the four-entry phase and rate tables and divides the voice sum, so it has to
  // stay within 1 to 4.
  s.voice_count = static_cast<std::uint64_t>(std::clamp(core::saturate_cast<std::int64_t>(std::round(p.voices)),
                                                        std::int64_t{1}, std::int64_t{4}));
  s.feedback = within(p.feedback, 0.0, 0.9);
}

StereoSample process_chorus_sample(ChorusState& s, double a, double b) noexcept {
  a = finite0(a);
  b = finite0(b);
  // The feedback uses the wet output of the previous sample, as the current one does not exist
  // yet. It is taken before the dry blend, so the mix does not change how strongly the loop feeds
  // back.
  s.fb_left += s.fb_coef * (s.last_left - s.fb_left);
  s.fb_right += s.fb_coef * (s.last_right - s.fb_right);
  const double in_l = a + s.feedback * s.fb_left;
  const double in_r = b + s.feedback * s.fb_right;
  double wl = 0.0, wr = 0.0;
  if (s.bbd_mode != 0) {
    // This mode has a single voice, on phase 0, whatever the voice count; the other phases and the
    // plain lines stand still meanwhile.
    advance(s.phase[0], s.increment);
    wl = process_bbd_sample(s.left_bbd, static_cast<float>(in_l),
                            static_cast<float>(s.centre + s.sweep * std::sin(s.phase[0]))).output;
    wr = process_bbd_sample(s.right_bbd, static_cast<float>(in_r),
                            static_cast<float>(s.centre + s.sweep * std::sin(s.phase[0] + s.offset))).output;
  } else {
    // The input is pushed before the taps are read and is limited first, so that feedback cannot
    // build up without bound in the line.
    line_push(s.left_line, static_cast<float>(soft_limit_recirculating(in_l)));
    line_push(s.right_line, static_cast<float>(soft_limit_recirculating(in_r)));
    double sl = 0.0, sr = 0.0;
    for (std::uint64_t k = 0; k < s.voice_count; ++k) {
      advance(s.phase[k], s.increment * kVoiceRates[k]);
      sl += cubic_tap_read(s.left_line, s.centre + s.sweep * std::sin(s.phase[k]));
      sr += cubic_tap_read(s.right_line, s.centre + s.sweep * std::sin(s.phase[k] + s.offset));
    }
    const auto voices = static_cast<double>(s.voice_count);
    // Averaging keeps the level steady as voices are added, and a 9 kHz one-pole then softens the
    // sum.
    s.out_left += s.out_coef * (sl / voices - s.out_left);
    s.out_right += s.out_coef * (sr / voices - s.out_right);
    wl = s.out_left;
    wr = s.out_right;
  }
  s.last_left = flush_state(wl);
  s.last_right = flush_state(wr);
  // The stored mix is the raw parameter, so its range is enforced here.
  const double m = within(s.mix, 0.0, 1.0);
  return {static_cast<float>(m * wl + (1.0 - m) * a), static_cast<float>(m * wr + (1.0 - m) * b)};
}

void reset_chorus(ChorusState& s) noexcept {
  clear_line(s.left_line);
  clear_line(s.right_line);
  reset_bbd_line(s.left_bbd);
  reset_bbd_line(s.right_bbd);
  // Voices go back to a quarter turn apart, not to zero, where they would all begin with the same
  // delay.
  s.phase = kVoiceStart;
  s.last_left = s.last_right = 0.0;
  s.out_left = s.out_right = 0.0;
  s.fb_left = s.fb_right = 0.0;
}

// ---- flanger ------------------------------------------------------------------

FlangerState new_short_mod_delay(double sample_rate) {
  FlangerState s;
  // The deepest setting needs 14.8 ms: an 8 ms centre plus a sweep of 0.85 · 8 = 6.8 ms.
  const std::size_t n = line_length(0.018, sample_rate);
  s.left_line = new_circular_line(n);
  s.right_line = new_circular_line(n);
  s.left_bbd = new_bbd_line(static_cast<float>(sample_rate), n);
  s.right_bbd = new_bbd_line(static_cast<float>(sample_rate), n);
  s.sample_rate = sample_rate;
  s.increment = kTwoPiDouble * 0.3 / sample_rate;
  s.centre = 0.0024 * sample_rate;
  s.sweep = 0.7 * 0.85 * 0.0024 * sample_rate;
  s.offset = kPi / 2.0;
  s.fb_coef = 1.0 - std::exp(-kTwoPiDouble * 7000.0 / sample_rate);
  return s;
}

void set_flanger_params(FlangerState& s, const FlangerParams& p) noexcept {
  const double sr = s.sample_rate;
  s.increment = kTwoPiDouble * within(p.rate, 0.02, 8.0) / sr;
  s.centre = (1.0 + 7.0 * within(p.manual, 0.0, 1.0)) * sr / 1000.0;
  // Reads the centre set just above, so the order matters. At most 85 % of the centre is swept,
  // which leaves a 1 ms centre with at least 0.15 ms of delay.
  s.sweep = within(p.depth, 0.0, 1.0) * s.centre * 0.85;
  // Unlike the chorus, the feedback may be negative, which inverts the returned signal and moves
  // the comb's peaks.
  s.feedback = within(p.feedback, -0.95, 0.95);
  s.offset = within(p.width, 0.0, 1.0) * kPi;
  s.mix = within(p.mix, 0.0, 1.0);
  // Any nonzero mode counts as on, whereas the chorus needs more than 0.5.
  s.bbd_mode = p.mode != 0.0 ? 1 : 0;
  const auto stages = static_cast<float>(within(p.buckets, 512.0, 4096.0));
  s.left_bbd.stages = s.right_bbd.stages = stages;
  s.left_bbd.noise = s.right_bbd.noise = 0.000251F;
}

StereoSample process_flanger_sample(FlangerState& s, float left, float right) noexcept {
  const double a = finite0(left);
  const double b = finite0(right);
  advance(s.phase, s.increment);
  const double q = s.phase + s.offset;
  s.fb_left += s.fb_coef * (s.last_left - s.fb_left);
  s.fb_right += s.fb_coef * (s.last_right - s.fb_right);
  const double in_l = a + s.feedback * s.fb_left;
  const double in_r = b + s.feedback * s.fb_right;
  const double swept_l = s.centre + s.sweep * tri(s.phase);
  const double swept_r = s.centre + s.sweep * tri(q);
  double wl = 0.0, wr = 0.0;
  if (s.bbd_mode != 0) {
    wl = process_bbd_sample(s.left_bbd, static_cast<float>(in_l), static_cast<float>(std::max(swept_l, 1.0))).output;
    wr = process_bbd_sample(s.right_bbd, static_cast<float>(in_r), static_cast<float>(std::max(swept_r, 1.0))).output;
  } else {
    line_push(s.left_line, static_cast<float>(soft_limit_recirculating(in_l)));
    line_push(s.right_line, static_cast<float>(soft_limit_recirculating(in_r)));
    // Averages a fixed tap at the centre with the swept one. The two coincide whenever the
    // triangle crosses 0, so the comb sweeps through zero difference.
    wl = (cubic_tap_read(s.left_line, s.centre) + cubic_tap_read(s.left_line, swept_l)) / 2.0;
    wr = (cubic_tap_read(s.right_line, s.centre) + cubic_tap_read(s.right_line, swept_r)) / 2.0;
  }
  s.last_left = flush_state(wl);
  s.last_right = flush_state(wr);
  return {static_cast<float>(s.mix * wl + (1.0 - s.mix) * a), static_cast<float>(s.mix * wr + (1.0 - s.mix) * b)};
}

void reset_flanger(FlangerState& s) noexcept {
  clear_line(s.left_line);
  clear_line(s.right_line);
  reset_bbd_line(s.left_bbd);
  reset_bbd_line(s.right_bbd);
  s.phase = 0.0;
  s.last_left = s.last_right = 0.0;
  s.fb_left = s.fb_right = 0.0;
}

// ---- phaser -------------------------------------------------------------------

PhaserState new_phaser(double sample_rate) noexcept {
  PhaserState s;
  s.sample_rate = sample_rate;
  s.nyquist = sample_rate / 2.0;
  s.fb_coef = 1.0 - std::exp(-kTwoPiDouble * 7500.0 / sample_rate);
  // Must follow the sample rate, by which the setter divides.
  set_phaser_params(s, PhaserParams{});
  return s;
}

void set_phaser_params(PhaserState& s, const PhaserParams& p) noexcept {
  s.increment = kTwoPiDouble * within(p.rate, 0.02, 8.0) / s.sample_rate;
  s.centre = within(p.centre, 100.0, 6000.0);
  s.depth = within(p.depth, 0.0, 1.0);
  const double width = within(p.width, 0.0, 1.0);
  s.mix = within(p.mix, 0.0, 1.0);
  s.character = within(p.character, 0.0, 1.0);
  s.offset = width * kPi;
  // Halving, rounding and doubling gives an even count: 7 becomes 3.5, then 4, then 8 stages,
  // while 0 ends at the minimum of 2.
  const std::int64_t half = core::saturate_cast<std::int64_t>(std::round(within(p.stages, 0.0, 24.0) / 2.0));
  s.stages = static_cast<std::uint64_t>(std::clamp<std::int64_t>(2 * half, 2, kPhaserStages));
  s.feedback = within(p.feedback, 0.0, 0.95);
  const auto n = static_cast<double>(s.stages);
  for (std::size_t i = 0; i < s.stages; ++i) {
    // Spaces the stages evenly in octaves around the centre, less than half an octave in total.
    // With 4 stages the outer factors are 2^-0.1875 and 2^0.1875, about 0.88 and 1.14.
    s.spread[i] = std::exp2(((static_cast<double>(i) + 0.5) / n - 0.5) * 0.5);
  }
}

namespace {

// Returns a frequency factor from a skewed triangle. The rise takes half the cycle at character 0
// and only 15 % of it at 1, so h never reaches 0. Full depth spans two octaves each way, factors
// 0.25 to 4.
double sweep_factor(const PhaserState& s, double phase) noexcept {
  const double h = 0.5 - 0.35 * s.character;
  const double x = frac(phase / kTwoPiDouble);
  const double t = x < h ? x / h : 1.0 - (x - h) / (1.0 - h);
  return std::exp2((2.0 * t - 1.0) * 2.0 * s.depth);
}

double allpass_chain(PhaserState& s, std::array<double, kPhaserStages>& states, double v, double factor) noexcept {
  const double top = 0.99 * s.nyquist;
  for (std::size_t i = 0; i < s.stages; ++i) {
    // Staying under the Nyquist frequency keeps tan short of its pole and c between -1 and 1,
    // where each stage is stable.
    const double f = std::clamp(s.spread[i] * s.centre * factor, 20.0, top);
    const double k = std::tan(kPi * f / s.sample_rate);
    const double c = (k - 1.0) / (k + 1.0);
    // First-order all-pass with one state: it passes all frequencies at equal level and turns the
    // phase by 90 degrees at f, so two stages tuned alike invert that frequency.
    const double y = c * v + states[i];
    states[i] = flush_state(v - c * y);
    // Above character 0 a small cubic term bends each stage's output, which adds harmonics that
    // grow with level.
    v = s.character > 0.0 ? y - 0.15 * s.character * y * y * y : y;
  }
  return v;
}

}  // namespace

StereoSample process_phaser_sample(PhaserState& s, float left, float right) noexcept {
  const double a = finite0(left);
  const double b = finite0(right);
  advance(s.phase, s.increment);
  s.right_phase = s.phase + s.offset;
  const double fl = sweep_factor(s, s.phase);
  const double fr = sweep_factor(s, s.right_phase);
  s.fb_left += s.fb_coef * (s.last_left - s.fb_left);
  s.fb_right += s.fb_coef * (s.last_right - s.fb_right);
  const double vl = allpass_chain(s, s.left, a + s.feedback * s.fb_left, fl);
  const double vr = allpass_chain(s, s.right, b + s.feedback * s.fb_right, fr);
  s.last_left = flush_state(vl);
  s.last_right = flush_state(vr);
  // The notches come from adding the dry signal to the shifted one, so even at full mix the output
  // is half dry. Feedback takes vl and vr before this sum.
  return {static_cast<float>(s.mix * (vl + a) / 2.0 + (1.0 - s.mix) * a),
          static_cast<float>(s.mix * (vr + b) / 2.0 + (1.0 - s.mix) * b)};
}

// Clears every stage's memory, including stages beyond the current count, but keeps the
// parameters.
void reset_phaser(PhaserState& s) noexcept {
  s.left = {};
  s.right = {};
  s.phase = s.right_phase = 0.0;
  s.last_left = s.last_right = 0.0;
  s.fb_left = s.fb_right = 0.0;
}

}  // namespace kv::dsp
