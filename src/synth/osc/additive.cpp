// The additive oscillator: up to 128 sine partials whose target spectrum
// morphs between five shapes, tilted, balanced between odd and even
// partials, low-passed, blended with a drawn formant and smeared; a change of
// spectrum crossfades over 12000 samples. Partials at or above Nyquist are
// skipped and the count of audible ones is kept between samples.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "synth/osc/oscillator.hpp"
#include "synth/osc/param_values.hpp"

namespace kv::synth {

namespace {

constexpr std::array<float, 8> kFormantA = {1.0F, 0.8F, 0.6F, 0.45F, 0.0F, 0.3F, 0.0F, 0.2F};
constexpr std::array<float, 9> kFormantB = {0.7F, 0.5F, 1.0F, 0.9F, 0.85F, 0.6F, 0.4F, 0.15F, 0.1F};

// Partial n (from 1) of shape 0 saw, 1 square, 2 triangle, 3 formant A,
// 4 formant B.
float shape_value(std::uint8_t shape, std::size_t n) noexcept {
  const auto nf = static_cast<float>(n);
  const bool odd = n % 2 == 1;
  switch (shape) {
    case 0: return 1.0F / nf;
    case 1: return odd ? 1.0F / nf : 0.0F;
    case 2:
      if (!odd) return 0.0F;
      return (n % 4 == 1 ? 1.0F : -1.0F) / (nf * nf);
    case 3: return n <= kFormantA.size() ? kFormantA[n - 1] : 0.0F;
    default: return n <= kFormantB.size() ? kFormantB[n - 1] : 0.0F;
  }
}

void rebuild_ratios(AdditiveOsc& s) noexcept {
  const float exponent = (s.stretch - 0.5F) * 0.34F + 1.0F;
  for (std::size_t i = 0; i < kAdditivePartials; ++i) {
    const float r = std::pow(static_cast<float>(i + 1), exponent);
    s.ratio[i] = r * std::sqrt(1.0F + 0.004F * s.inharmonic * s.inharmonic * r * r);
  }
}

void rebuild_decay(AdditiveOsc& s, float sample_rate) noexcept {
  const auto count = static_cast<float>(std::max<std::uint64_t>(s.count, 1));
  for (std::size_t i = 0; i < kAdditivePartials; ++i) {
    const float u = static_cast<float>(i + 1) / count * s.hf_decay * 7.0F;
    s.decay_mult[i] = u > 1e-6F ? std::exp(-u / std::max(sample_rate, 1.0F)) : 1.0F;
  }
}

std::size_t partial_count(const AdditiveOsc& s) noexcept {
  return static_cast<std::size_t>(std::min<std::uint64_t>(s.count, kAdditivePartials));
}

// Stores a spectrum setting; a value equal to the stored one changes nothing.
void set_spectrum_value(AdditiveOsc& s, float& field, float value) noexcept {
  if (field == value) return;
  field = value;
  s.spectrum_dirty = 1;
}

// Four partials at a time (GCC vector extensions: SSE on x86, NEON on Arm).
using AdditiveF4 = float __attribute__((vector_size(16)));
using AdditiveI4 = std::int32_t __attribute__((vector_size(16)));

AdditiveF4 additive_load4(const std::array<float, kAdditivePartials>& a, std::size_t i) noexcept {
  AdditiveF4 v;
  std::memcpy(&v, a.data() + i, sizeof v);
  return v;
}
void additive_store4(std::array<float, kAdditivePartials>& a, std::size_t i, AdditiveF4 v) noexcept {
  std::memcpy(a.data() + i, &v, sizeof v);
}
AdditiveF4 splat(float x) noexcept { return AdditiveF4{x, x, x, x}; }

// poly_sine of phases in [0, 1), lane by lane the same arithmetic: the
// nearest integer removed, folded into [−0.25, 0.25], the odd polynomial.
// Always inline, so that its constants stay in registers over the partials.
[[gnu::always_inline]] inline AdditiveF4 poly_sine4(AdditiveF4 p) noexcept {
  const AdditiveF4 one = splat(1.0F);
  const AdditiveF4 zero = splat(0.0F);
  AdditiveF4 s = p - (p + splat(0.5F) >= one ? one : zero);
  s = s > splat(0.25F) ? splat(0.5F) - s : s;
  s = s < splat(-0.25F) ? splat(-0.5F) - s : s;
  const AdditiveF4 s2 = s * s;
  return s * (splat(6.2831855F) +
              s2 * (splat(-41.3417F) + s2 * (splat(81.60525F) + s2 * (splat(-76.70586F) + s2 * splat(42.058693F)))));
}

// One sample of the partials below `n`: those whose ratio is under the
// limit sound and advance (their step is below half a cycle, so one
// subtraction wraps the phase); with `fade` the amplitudes move toward the
// target first; with `decay` the running decay is applied (after its step
// while fading, before it otherwise, as the two render paths read).
template <bool kFade, bool kDecay>
float sum_partials(AdditiveOsc& s, std::size_t n, float inc, float limit) noexcept {
  const AdditiveI4 lane = {0, 1, 2, 3};
  const auto count = static_cast<std::int32_t>(n);
  const AdditiveI4 end = {count, count, count, count};
  const AdditiveF4 one = splat(1.0F);
  const AdditiveF4 zero = splat(0.0F);
  const AdditiveF4 vinc = splat(inc);
  const AdditiveF4 vlimit = splat(limit);
  AdditiveF4 y = zero;
  for (std::size_t i = 0; i < n; i += 4) {
    const auto first = static_cast<std::int32_t>(i);
    const AdditiveI4 in_range = (lane + AdditiveI4{first, first, first, first}) < end;
    AdditiveF4 a = additive_load4(s.amp, i);
    if constexpr (kFade) {
      a = in_range ? a + (additive_load4(s.target, i) - a) * splat(s.fade_rate) : a;
      additive_store4(s.amp, i, a);
    }
    if constexpr (kDecay) {
      const AdditiveF4 d = additive_load4(s.decay_state, i);
      const AdditiveF4 next = in_range ? d * additive_load4(s.decay_mult, i) : d;
      additive_store4(s.decay_state, i, next);
      a = a * (kFade ? next : d);
    }
    const AdditiveF4 ratio = additive_load4(s.ratio, i);
    const AdditiveI4 audible = in_range & (ratio < vlimit);
    const AdditiveF4 phase = additive_load4(s.phase, i);
    y += audible ? poly_sine4(phase) * a : zero;
    const AdditiveF4 moved = phase + ratio * vinc;
    additive_store4(s.phase, i, audible ? (moved >= one ? moved - one : moved) : phase);
  }
  return (y[0] + y[1]) + (y[2] + y[3]);
}

// The longest run sum_partials_run takes.
constexpr std::size_t kPartialRunMax = 64;

// sum_partials<false, kDecay> for m samples in a row at one step, partial
// group by partial group: each group's phases (and decay) stay in registers
// over the run, and sample j's sum in y[j] still adds the groups in order.
template <bool kDecay>
void sum_partials_run(AdditiveOsc& s, std::size_t n, float inc, float limit, std::size_t m, AdditiveF4* y) noexcept {
  const AdditiveI4 lane = {0, 1, 2, 3};
  const auto count = static_cast<std::int32_t>(n);
  const AdditiveI4 end = {count, count, count, count};
  const AdditiveF4 one = splat(1.0F);
  const AdditiveF4 zero = splat(0.0F);
  const AdditiveF4 vinc = splat(inc);
  const AdditiveF4 vlimit = splat(limit);
  for (std::size_t j = 0; j < m; ++j) y[j] = zero;
  for (std::size_t i = 0; i < n; i += 4) {
    const auto first = static_cast<std::int32_t>(i);
    const AdditiveI4 in_range = (lane + AdditiveI4{first, first, first, first}) < end;
    const AdditiveF4 a = additive_load4(s.amp, i);
    const AdditiveF4 ratio = additive_load4(s.ratio, i);
    const AdditiveI4 audible = in_range & (ratio < vlimit);
    const AdditiveF4 step = ratio * vinc;
    AdditiveF4 phase = additive_load4(s.phase, i);
    AdditiveF4 d = zero, mult = zero;
    if constexpr (kDecay) {
      d = additive_load4(s.decay_state, i);
      mult = additive_load4(s.decay_mult, i);
    }
    for (std::size_t j = 0; j < m; ++j) {
      AdditiveF4 aj = a;
      if constexpr (kDecay) {
        const AdditiveF4 next = in_range ? d * mult : d;
        aj = a * d;
        d = next;
      }
      y[j] += audible ? poly_sine4(phase) * aj : zero;
      const AdditiveF4 moved = phase + step;
      phase = audible ? (moved >= one ? moved - one : moved) : phase;
    }
    additive_store4(s.phase, i, phase);
    if constexpr (kDecay) additive_store4(s.decay_state, i, d);
  }
}

}  // namespace

void build_additive_spectrum(AdditiveOsc& s) noexcept {
  const std::size_t count = partial_count(s);
  const bool edited = s.edit_present != 0 && s.edit_amount > 0.0F;
  const float d = (s.odd - 0.5F) * 2.0F;
  const float tilt_exponent = -4.0F * (s.tilt - 0.45F);
  const float filter_width = s.spec_filter * 40.0F + 1.0F;
  float sum = 0.0F;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = i + 1;
    const auto nf = static_cast<float>(n);
    float o = s.morph_frac * shape_value(s.morph_b, n) + (1.0F - s.morph_frac) * shape_value(s.morph_a, n);
    if (edited) o = o * (1.0F - s.edit_amount) + s.edit_amount * s.edit[i];
    sum += o * o;
    const float t = std::pow(nf, tilt_exponent);
    const float balance = n % 2 == 0 ? 1.0F + 0.95F * std::min(d, 0.0F) : 1.0F - 0.95F * std::max(d, 0.0F);
    const float f = nf / filter_width;
    const float drawn = std::exp(-0.35F * (nf - 2.0F) * (nf - 2.0F)) + 0.6F * std::exp(-0.05F * (nf - 9.0F) * (nf - 9.0F));
    s.target[i] = s.draw * drawn + (1.0F - s.draw) * t * o * balance / (f * f + 1.0F);
  }
  for (std::size_t i = count; i < kAdditivePartials; ++i) s.target[i] = 0.0F;
  s.gain = 1.0F / std::sqrt(std::max(sum, 1e-9F));
  if (s.smear > 0.001F && count > 2) {
    const float b = s.smear / 2.0F;
    // Neighbours are read before this pass changes them.
    float before = s.target[0];
    const std::size_t last = std::min<std::size_t>(count - 1, 127);
    for (std::size_t n = 2; n <= last; ++n) {
      const float own = s.target[n - 1];
      s.target[n - 1] = (1.0F - b) * own + b * (before + s.target[n]) / 2.0F;
      before = own;
    }
  }
}

namespace {

// The rebuilds a change of setting asked for, ahead of a sample (nothing
// asks for them while samples render).
void rebuild_dirty(AdditiveOsc& s, float sample_rate) noexcept {
  if (s.ratios_dirty != 0) {
    s.ratios_dirty = 0;
    rebuild_ratios(s);
  }
  if (s.spectrum_dirty != 0) {
    s.spectrum_dirty = 0;
    build_additive_spectrum(s);
    s.fade_counter = 12000;
  }
  if (s.decay_dirty != 0) {
    s.decay_dirty = 0;
    rebuild_decay(s, sample_rate);
  }
}

// The phase step per sample of the fundamental and the ratio at which
// partials reach Nyquist.
struct PartialStep {
  float inc;
  float limit;
};

PartialStep partial_step(float freq_hz, float sample_rate) noexcept {
  const float inc = std::isnan(freq_hz) ? 0.0F : std::max(freq_hz / sample_rate, 0.0F);
  return {inc, inc <= 1e-12F ? std::numeric_limits<float>::infinity() : 0.5F / inc};
}

// One sample of `count` (at least 1) partials.
float additive_sample(AdditiveOsc& s, std::size_t count, PartialStep step) noexcept {
  const float inc = step.inc;
  const float limit = step.limit;
  const bool decaying = s.hf_decay > 0.001F;
  float y = 0.0F;
  if (s.fade_counter > 0) {
    --s.fade_counter;
    y = decaying ? sum_partials<true, true>(s, count, inc, limit) : sum_partials<true, false>(s, count, inc, limit);
    if (s.fade_counter == 0) s.amp = s.target;
    return y * s.gain;
  }
  std::size_t rendered = std::min<std::size_t>(count, static_cast<std::size_t>(s.rendered));
  while (rendered > 0 && !(s.ratio[rendered - 1] < limit)) --rendered;
  while (rendered < count && s.ratio[rendered] < limit) ++rendered;
  s.rendered = rendered;
  if (decaying) {
    y = sum_partials<false, true>(s, rendered, inc, limit);
    for (std::size_t i = rendered; i < count; ++i) s.decay_state[i] *= s.decay_mult[i];
  } else {
    y = sum_partials<false, false>(s, rendered, inc, limit);
  }
  return y * s.gain;
}

// m ≤ kPartialRunMax samples of additive_sample at one step with the
// crossfade over: the count of audible partials settles on the first sample
// and holds for the others (its search starts where it stopped).
void steady_run(AdditiveOsc& s, std::size_t count, PartialStep step, std::size_t m, float* out) noexcept {
  std::size_t rendered = std::min<std::size_t>(count, static_cast<std::size_t>(s.rendered));
  while (rendered > 0 && !(s.ratio[rendered - 1] < step.limit)) --rendered;
  while (rendered < count && s.ratio[rendered] < step.limit) ++rendered;
  s.rendered = rendered;
  std::array<AdditiveF4, kPartialRunMax> y;
  if (s.hf_decay > 0.001F) {
    sum_partials_run<true>(s, rendered, step.inc, step.limit, m, y.data());
    for (std::size_t i = rendered; i < count; ++i) {
      for (std::size_t j = 0; j < m; ++j) s.decay_state[i] *= s.decay_mult[i];
    }
  } else {
    sum_partials_run<false>(s, rendered, step.inc, step.limit, m, y.data());
  }
  for (std::size_t j = 0; j < m; ++j) out[j] = ((y[j][0] + y[j][1]) + (y[j][2] + y[j][3])) * s.gain;
}

}  // namespace

float render_additive_sample(AdditiveOsc& s, float sample_rate) noexcept {
  rebuild_dirty(s, sample_rate);
  const std::size_t count = partial_count(s);
  if (count == 0) return 0.0F;
  return additive_sample(s, count, partial_step(s.freq_hz, sample_rate));
}

void render_additive_block(AdditiveOsc& s, const float* hz, std::size_t n, float sample_rate, float* out) noexcept {
  if (n == 0) return;
  rebuild_dirty(s, sample_rate);
  const std::size_t count = partial_count(s);
  if (count == 0) {
    s.freq_hz = hz[n - 1];
    std::fill_n(out, n, 0.0F);
    return;
  }
  // The step only changes with the frequency (compared by bits, so that a
  // zero's sign counts).
  std::uint32_t key = std::bit_cast<std::uint32_t>(hz[0]);
  PartialStep step = partial_step(hz[0], sample_rate);
  for (std::size_t j = 0; j < n;) {
    if (std::bit_cast<std::uint32_t>(hz[j]) != key) {
      key = std::bit_cast<std::uint32_t>(hz[j]);
      step = partial_step(hz[j], sample_rate);
    }
    if (s.fade_counter > 0) {
      s.freq_hz = hz[j];
      out[j] = additive_sample(s, count, step);
      ++j;
      continue;
    }
    // Past the crossfade, the samples at this step run partial by partial.
    std::size_t m = 1;
    while (j + m < n && m < kPartialRunMax && std::bit_cast<std::uint32_t>(hz[j + m]) == key) ++m;
    steady_run(s, count, step, m, out + j);
    s.freq_hz = hz[j + m - 1];
    j += m;
  }
}

void set_additive_param(AdditiveOsc& s, std::string_view n, float x) noexcept {
  if (n == "odd") set_spectrum_value(s, s.odd, c01(x));
  else if (n == "tilt") set_spectrum_value(s, s.tilt, c01(x));
  else if (n == "draw") set_spectrum_value(s, s.draw, c01(x));
  else if (n == "edit") set_spectrum_value(s, s.edit_amount, c01(x));
  else if (n == "smear") set_spectrum_value(s, s.smear, c01(x));
  else if (n == "spec_filter") set_spectrum_value(s, s.spec_filter, c01(x));
  else if (n == "morph") {
    const float y = 4.0F * c01(x);
    const float fl = std::floor(y);
    const auto a = static_cast<std::uint8_t>(std::min(fl, 4.0F));
    const auto b = static_cast<std::uint8_t>(std::min(fl + 1.0F, 4.0F));
    const float frac = y - fl;
    if (a != s.morph_a || b != s.morph_b || frac != s.morph_frac) {
      s.morph_a = a;
      s.morph_b = b;
      s.morph_frac = frac;
      s.spectrum_dirty = 1;
    }
  } else if (n == "stretch" || n == "inharmonic") {
    float& field = n == "stretch" ? s.stretch : s.inharmonic;
    const float v = c01(x);
    if (field != v) {
      field = v;
      s.ratios_dirty = 1;
    }
  } else if (n == "hf_decay") {
    const float v = c01(x);
    if (s.hf_decay != v) {
      s.hf_decay = v;
      s.decay_dirty = 1;
    }
  } else if (n == "harmonics") {
    const float t = std::isnan(x) ? 1.0F : std::trunc(std::clamp(x, 1.0F, 128.0F));
    const auto c = static_cast<std::uint64_t>(t);
    if (c != s.count) {
      s.count = c;
      s.spectrum_dirty = 1;
      s.decay_dirty = 1;  // the decay spreads over the partial count
    }
  } else if (n == "phase_spread") {
    s.phase_spread = c01(x);
  } else if (n == "start_phase") {
    s.start_phase = fracf(x);
  }
}

void reset_additive_for_note(AdditiveOsc& s) noexcept {
  const auto n = static_cast<float>(std::max<std::uint64_t>(s.count, 1));
  for (std::size_t i = 0; i < kAdditivePartials; ++i) {
    const auto k = static_cast<float>(i + 1);
    s.phase[i] = fracf(k * k / (2.0F * n) * s.phase_spread + s.start_phase);
  }
  s.decay_state.fill(1.0F);
  s.spectrum_dirty = 1;  // rebuilt on the next sample, which restarts the crossfade
  s.fade_counter = 12000;
}

}  // namespace kv::synth
