/*
 * Renders five stereo effects one sample at a time, each from a plain state struct that the caller
 * keeps. A constructor sets starting values from the sample rate, a setter turns controls into
 * per-sample increments, delays in samples and mix shares, and the process function reads these
 * while it moves phases, write indices and filter memory on. Four effects draw on lfo_shape and
 * advance_lfo; the resonator has no oscillator and feeds a delay line back into itself. Vibrato
 * and resonator states must come from their constructors, since a default one has empty lines and
 * a wrap of 0.
 */
#include "dsp/modulation/lfo_kinds.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/scalar_math.hpp"

namespace kv::dsp {

namespace {

// Zeroes values so small that a decaying feedback tail would otherwise sink into denormal numbers,
// which many processors handle slowly. NaN fails the comparison and passes through.
double lfo_kinds_flush(double x) noexcept { return std::fabs(x) < 1e-15 ? 0.0 : x; }
// The cast drops the fraction, so 2.9 selects 2. NaN fails both comparisons and never reaches the
// cast, where it would be undefined behaviour.
std::uint32_t shape_of(double v) noexcept {
  // Shapes are selectors: anything that is not 0..3 behaves as the sine.
  return v >= 0.0 && v < 4.0 ? static_cast<std::uint32_t>(v) : 0U;
}

}  // namespace

// The shapes start a cycle at different levels: at phase 0 the sine is 0, the triangle is at its
// peak (4 · 0.5 - 1 = 1), the square is at its positive level and the saw is at -1.
double lfo_shape(std::uint32_t shape, double p, double square) noexcept {
  switch (shape) {
    case 1: return 4.0 * std::fabs(p - 0.5) - 1.0;
    case 2: return p < 0.5 ? square : -square;
    case 3: return 2.0 * p - 1.0;
    default: return std::sin(kTwoPiDouble * p);
  }
}

// A single subtraction is enough only while the increment stays below 1; the fastest setting here,
// 4000 Hz at 48 kHz, steps by about 0.083.
void advance_lfo(double& phase, double increment) noexcept {
  phase += increment;
  if (phase >= 1.0) phase -= 1.0;
}

TremoloState new_tremolo(double sample_rate) noexcept {
  return {.sample_rate = sample_rate, .depth = 0.0, .increment = 5.0 / sample_rate, .phase = 0.0, .shape = 0};
}

AutopanState new_autopan(double sample_rate) noexcept {
  return {.sample_rate = sample_rate, .depth = 0.0, .increment = 1.0 / sample_rate, .phase = 0.0, .shape = 0};
}

RingmodState new_ringmod(double sample_rate) noexcept {
  return {.sample_rate = sample_rate, .mix = 0.0, .phase = 0.0, .increment = 200.0 / sample_rate, .shape = 0};
}

VibratoState new_vibrato(double sample_rate) {
  VibratoState s;
  // The longest delay is the 7 ms centre plus the 5 ms sweep, so 15 ms of line leaves room. At 48
  // kHz that is 724 slots for delays between 96 and 576 samples.
  const auto n = static_cast<std::size_t>(std::max(std::ceil(0.015 * sample_rate) + 4.0, 4.0));
  s.left.assign(n, 0.0F);
  s.right.assign(n, 0.0F);
  s.sample_rate = sample_rate;
  s.increment = 5.0 / sample_rate;
  s.centre = 0.007 * sample_rate;
  s.sweep = 0.005 * sample_rate;
  s.wrap = n;
  return s;
}

ResonatorState new_resonator(double sample_rate) {
  ResonatorState s;
  // The setter lets the pitch go down to 40 Hz, whose period (1200 samples at 48 kHz) must fit the
  // line.
  const auto n = static_cast<std::size_t>(std::ceil(sample_rate / 40.0) + 4.0);
  s.left.assign(n, 0.0F);
  s.right.assign(n, 0.0F);
  s.sample_rate = sample_rate;
  s.period = sample_rate / 220.0;
  s.wrap = n;
  return s;
}

void set_tremolo_params(TremoloState& s, double rate, double depth, double shape) noexcept {
  s.increment = within(rate, 0.1, 20.0) / s.sample_rate;
  s.depth = within(depth, 0.0, 1.0);
  s.shape = shape_of(shape);
}

void set_autopan_params(AutopanState& s, double rate, double depth, double shape) noexcept {
  s.increment = within(rate, 0.05, 20.0) / s.sample_rate;
  s.depth = within(depth, 0.0, 1.0);
  s.shape = shape_of(shape);
}

void set_vibrato_params(VibratoState& s, double rate, double depth, double mix, double shape) noexcept {
  s.increment = within(rate, 0.1, 14.0) / s.sample_rate;
  s.depth = within(depth, 0.0, 1.0);
  s.mix = within(mix, 0.0, 1.0);
  s.shape = shape_of(shape);
}

void set_ringmod_params(RingmodState& s, double freq, double mix, double shape) noexcept {
  s.increment = within(freq, 1.0, 4000.0) / s.sample_rate;
  s.mix = within(mix, 0.0, 1.0);
  s.shape = shape_of(shape);
}

void set_resonator_params(ResonatorState& s, double freq, double feedback, double mix) noexcept {
  // The period need not be a whole number of samples: 220 Hz at 48 kHz gives about 218.18, which
  // is why resonate interpolates.
  s.period = s.sample_rate / within(freq, 40.0, 2000.0);
  s.feedback = within(feedback, 0.0, 0.99);
  s.mix = within(mix, 0.0, 1.0);
}

StereoSample process_tremolo_sample(TremoloState& s, float left, float right) noexcept {
  // Without depth the phase stands still too, so the oscillator later resumes where it stopped.
  if (s.depth <= 0.0) return {left, right};
  const double ml = lfo_shape(s.shape, s.phase, kSoftSquare);
  double pr = s.phase + 0.25;
  if (pr >= 1.0) pr -= 1.0;
  const double mr = lfo_shape(s.shape, pr, kSoftSquare);
  advance_lfo(s.phase, s.increment);
  // The gain runs from 1 at the LFO's top down to 1 - depth at its bottom: depth 0.5 with ml = -1
  // gives 1 - 0.25 · 2 = 0.5.
  const double l = static_cast<double>(left) * (1.0 - s.depth / 2.0 * (1.0 - ml));
  const double r = static_cast<double>(right) * (1.0 - s.depth / 2.0 * (1.0 - mr));
  return {static_cast<float>(lfo_kinds_flush(l)), static_cast<float>(lfo_kinds_flush(r))};
}

StereoSample process_autopan_sample(AutopanState& s, float left, float right) noexcept {
  if (s.depth <= 0.0) return {left, right};
  const double g = lfo_shape(s.shape, s.phase, kSoftSquare);
  advance_lfo(s.phase, s.increment);
  // Maps the LFO to an angle between 0 and π/2, so the squared gains of the two sides always add
  // up to 2. At g = 0 the angle is π/4 and both gains are 1; at g = 1 with full depth the left is
  // silent and the right gets √2.
  const double theta = (s.depth * g + 1.0) * std::numbers::pi / 4.0;
  const double l = static_cast<double>(left) * std::numbers::sqrt2 * std::cos(theta);
  const double r = static_cast<double>(right) * std::numbers::sqrt2 * std::sin(theta);
  return {static_cast<float>(lfo_kinds_flush(l)), static_cast<float>(lfo_kinds_flush(r))};
}

StereoSample process_ringmod_sample(RingmodState& s, float left, float right) noexcept {
  const double c = lfo_shape(s.shape, s.phase, 1.0);
  const double l = finite0(left);
  const double r = finite0(right);
  advance_lfo(s.phase, s.increment);
  // Only the mix share is multiplied by the carrier. Unlike tremolo, the phase keeps running when
  // the share is 0.
  return {static_cast<float>(l * c * s.mix + l * (1.0 - s.mix)), static_cast<float>(r * c * s.mix + r * (1.0 - s.mix))};
}

StereoSample process_vibrato_sample(VibratoState& s, float left, float right) noexcept {
  const double in_l = finite0(left);
  const double in_r = finite0(right);
  const std::uint64_t n = s.wrap;
  const std::uint64_t w = s.write;
  s.left[w] = static_cast<float>(in_l);
  s.right[w] = static_cast<float>(in_r);
  // The input is already written, so a delay of at least 1 keeps both interpolation points at or
  // behind the newest sample, and n - 2 keeps them from running past the oldest one.
  const double d =
      std::clamp(lfo_shape(s.shape, s.phase, 1.0) * s.depth * s.sweep + s.centre, 1.0, static_cast<double>(n) - 2.0);
  // With n = 724, w = 10 and d = 336 the position is -326, which wraps to 398.
  double pos = static_cast<double>(w) - d;
  while (pos < 0.0) pos += static_cast<double>(n);
  const double jf = std::floor(pos);
  const double f = pos - jf;
  // A position a hair below zero can round up to exactly n when n is added; the modulo brings it
  // back to slot 0.
  const auto j = static_cast<std::uint64_t>(jf) % n;
  const std::uint64_t j1 = (j + 1) % n;
  const double vl = s.left[j] + (static_cast<double>(s.left[j1]) - s.left[j]) * f;
  const double vr = s.right[j] + (static_cast<double>(s.right[j1]) - s.right[j]) * f;
  s.write = (w + 1) % n;
  advance_lfo(s.phase, s.increment);
  return {static_cast<float>(vl * s.mix + in_l * (1.0 - s.mix)), static_cast<float>(vr * s.mix + in_r * (1.0 - s.mix))};
}

namespace {

// Runs one step of a feedback comb: read one period back, damp, add the input, store. The caller
// passes one channel's line, write index and damping memory by reference, so the two channels stay
// independent.
double resonate(std::vector<float>& line, std::uint64_t& w, std::uint64_t n, double period, double feedback,
                double& z, double in) noexcept {
  double pos = static_cast<double>(w) - period;
  while (pos < 0.0) pos += static_cast<double>(n);
  const double jf = std::floor(pos);
  const double f = pos - jf;
  const auto j = static_cast<std::uint64_t>(jf) % n;
  const double next = j + 1 < n ? static_cast<double>(line[j + 1]) : 0.0;
  const double value = line[j] * (1.0 - f) + next * f;
  // One-pole low-pass inside the loop, so high frequencies die away faster than low ones on each
  // trip. Its gain never exceeds 1, which leaves the feedback limit of 0.99 to keep the loop
  // decaying.
  z = lfo_kinds_flush(z + 0.7 * (value - z));
  const double y = lfo_kinds_flush(in + feedback * z);
  line[w] = static_cast<float>(y);
  w = w + 1 < n ? w + 1 : 0;
  return y;
}

}  // namespace

StereoSample process_resonator_sample(ResonatorState& s, float left, float right) noexcept {
  const double in_l = finite0(left);
  const double in_r = finite0(right);
  // At zero mix the line is neither read nor fed, and keeps its old contents until it runs again
  // or is reset.
  if (s.mix <= 0.0) return {static_cast<float>(in_l), static_cast<float>(in_r)};
  const double yl = resonate(s.left, s.write_left, s.wrap, s.period, s.feedback, s.damp_left, in_l);
  const double yr = resonate(s.right, s.write_right, s.wrap, s.period, s.feedback, s.damp_right, in_r);
  return {static_cast<float>(in_l * (1.0 - s.mix) + yl * s.mix), static_cast<float>(in_r * (1.0 - s.mix) + yr * s.mix)};
}

// Serves auto-pan as well, because AutopanState is an alias of TremoloState.
void reset_lfo_phase(TremoloState& s) noexcept { s.phase = 0.0; }
void reset_ringmod(RingmodState& s) noexcept { s.phase = 0.0; }

void reset_vibrato(VibratoState& s) noexcept {
  std::fill(s.left.begin(), s.left.end(), 0.0F);
  std::fill(s.right.begin(), s.right.end(), 0.0F);
  s.phase = 0.0;
  s.write = 0;
}

// Clears sound and positions but keeps period, feedback and mix. The lines keep their size, so
// nothing is allocated.
void reset_resonator(ResonatorState& s) noexcept {
  std::fill(s.left.begin(), s.left.end(), 0.0F);
  std::fill(s.right.begin(), s.right.end(), 0.0F);
  s.write_left = s.write_right = 0;
  s.damp_left = s.damp_right = 0.0;
}

}  // namespace kv::dsp
