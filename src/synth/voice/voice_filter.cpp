#include "synth/voice/voice_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "synth/detail/lanes.hpp"
#include "synth/osc/oscillator.hpp"

namespace kv::synth {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kFormants[5][3] = {
    {730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010}, {570, 840, 2410}, {300, 870, 2240}};

float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0F; }

float drive_norm(float drive) noexcept { return std::max(rational_tanh(std::min(14.0F * drive + 1.0F, 4.97F)), 0.05F); }

// The shaper with its normaliser given: the filter keeps the normaliser per
// block, since it depends on the drive alone.
float shape_value(std::uint8_t shape, float x, float drive, float norm) noexcept {
  const float c = 14.0F * drive + 1.0F;
  const float u = c * x;
  switch (shape) {
    case 1: return u / (std::fabs(u) + 1.0F) * (drive + 1.0F);
    case 2: return u >= 0.0F ? rational_tanh(std::min(u, 4.97F)) / norm : 0.8F * rational_tanh(0.6F * u) / norm;
    case 3: return std::sin(u * 2.4F * kPi / 2.0F);
    default: return rational_tanh(u) / norm;
  }
}

// The drive shapes 0 to 3, and the drive off (at or below 1e-4: the input
// passes).
constexpr int kDriveOff = 4;

struct ChannelDrive {
  float drive, c, plus_one, norm, sine_b;
};

ChannelDrive channel_drive(const VoiceFilter& f) noexcept {
  const float c = 14.0F * f.drive + 1.0F;
  return {f.drive, c, f.drive + 1.0F, f.drive_norm, c * 2.4F * kPi / 2.0F};
}

// The drive stage of one channel for a known shape: the anti-aliased
// shapes 1 and 3 take the difference of the antiderivative between this
// sample and the last (their mean's shape where the two lie too close).
template <int Shape>
[[gnu::always_inline]] inline float drive_sample(const ChannelDrive& d, FilterChannel& ch, float x) noexcept {
  if constexpr (Shape == kDriveOff) {
    return x;
  } else if constexpr (Shape == 1 || Shape == 3) {
    float F;
    if constexpr (Shape == 1) {
      const float u = std::fabs(d.c * x);
      F = (u - std::log1p(u)) * d.plus_one / d.c;
    } else {
      F = -std::cos(x * d.sine_b) / d.sine_b;
    }
    float y;
    if (std::fabs(x - ch.adaa_prev_x) > 1e-5F) {
      y = (F - ch.adaa_prev_F) / (x - ch.adaa_prev_x);
    } else {
      y = shape_value(Shape, (x + ch.adaa_prev_x) / 2.0F, d.drive, d.norm);
    }
    ch.adaa_prev_x = x;
    ch.adaa_prev_F = F;
    return finite_or_zero(y);
  } else {
    return shape_value(Shape, x, d.drive, d.norm);
  }
}

// The vowel filter's section coefficients for the filter's morph, formant
// shift and sample rate, kept while those hold.
void settle_formants(const VoiceFilter& f, FilterChannel& ch) noexcept {
  if (f.morph != ch.formant_cached_morph || f.formant_shift != ch.formant_cached_shift ||
      f.sample_rate != ch.formant_cached_rate) {
    ch.formant_cached_morph = f.morph;
    ch.formant_cached_shift = f.formant_shift;
    ch.formant_cached_rate = f.sample_rate;
    const float v = std::clamp(f.morph, 0.0F, 1.0F) * 4.0F;
    const auto i = static_cast<std::size_t>(std::floor(v));
    const std::size_t j = std::min<std::size_t>(i + 1, 4);
    const float t = v - static_cast<float>(i);
    for (std::size_t n = 0; n < 3; ++n) {
      const float hz = std::clamp(
          f.formant_shift * (kFormants[std::min<std::size_t>(i, 4)][n] +
                             (kFormants[j][n] - kFormants[std::min<std::size_t>(i, 4)][n]) * t),
          40.0F, 16000.0F);
      ch.formant_g[n] = std::tan(std::min(hz * kPi / f.sample_rate, 1.4F));
    }
  }
}

// ---- the comb and the vowel filter over a block -------------------------
//
// The comb (3) and the vowel filter (4) run one channel at a time behind the
// drive stage, with the per-block values read once and the drive shape fixed
// per run.

// One channel's comb line with its per-block read position.
struct CombLine {
  std::uint64_t di;
  float fr;
};

CombLine comb_line(const FilterChannel& ch) noexcept {
  const float delay = std::clamp(ch.comb_delay, 1.0F, 2046.0F);
  const auto di = static_cast<std::uint64_t>(delay);
  return {di, delay - static_cast<float>(di)};
}

// One channel's three formant sections: coefficients settled for the block.
struct VowelSections {
  std::array<float, 3> g, a, ga;
};

VowelSections vowel_sections(const VoiceFilter& f, FilterChannel& ch) noexcept {
  settle_formants(f, ch);
  const float r = 1.0F / std::max(f.formant_q, 0.35F);
  VowelSections v;
  for (std::size_t n = 0; n < 3; ++n) {
    const float g = ch.formant_g[n];
    v.g[n] = g;
    v.a[n] = 1.0F / ((r + g) * g + 1.0F);
    v.ga[n] = g * v.a[n];
  }
  return v;
}

// n samples in place, both channels: the dither, the drive and filter of
// each channel, non-finite results as 0 and the wet/dry mix, per channel the
// arithmetic of run_samples.
template <std::uint8_t Type, int Shape>
void run_channels(VoiceFilter& f, float* left, float* right, std::size_t n) noexcept {
  const ChannelDrive d = channel_drive(f);
  const float wet = f.mix;
  const float dry = 1.0F - f.mix;
  const float dither = f.dither;
  std::uint32_t rng = f.dither_rng;
  const float feedback = f.comb_feedback;
  const float damp = f.comb_damp;
  const bool difference = f.mode == 1 || f.mode == 3;
  std::array<CombLine, 2> line{};
  std::array<VowelSections, 2> vowel{};
  for (std::size_t c = 0; c < 2; ++c) {
    if constexpr (Type == 3) line[c] = comb_line(f.ch[c]);
    else vowel[c] = vowel_sections(f, f.ch[c]);
  }
  const auto channel = [&](std::size_t c, float x) __attribute__((always_inline)) {
    FilterChannel& ch = f.ch[c];
    x = drive_sample<Shape>(d, ch, x);
    if constexpr (Type == 3) {
      const std::uint64_t w = ch.comb_write;
      const std::uint64_t di = line[c].di;
      const float a = ch.comb[(w + 2048 - di) % 2048];
      const float b = ch.comb[(w + 2048 - di - 1) % 2048];
      const float delayed = a + (b - a) * line[c].fr;
      ch.comb_damp_state += (delayed - ch.comb_damp_state) * damp;
      const float v = feedback * ch.comb_damp_state + x;
      ch.comb[w] = std::isfinite(v) ? std::clamp(v, -8.0F, 8.0F) : 0.0F;
      ch.comb_write = (w + 1) % 2048;
      return difference ? x - delayed : delayed;
    } else {
      const VowelSections& s = vowel[c];
      std::array<float, 3> band;
      for (std::size_t k = 0; k < 3; ++k) {
        float& ic1 = ch.formant_state[2 * k];
        float& ic2 = ch.formant_state[2 * k + 1];
        const float bv = s.a[k] * ic1 + s.ga[k] * (x - ic2);
        const float lv = ic2 + s.g[k] * bv;
        ic1 = 2.0F * bv - ic1;
        ic2 = 2.0F * lv - ic2;
        band[k] = bv;
      }
      return (band[0] + 0.7F * band[1] + 0.45F * band[2]) * 1.6F;
    }
  };
  const auto finite = [](float y) { return std::fabs(y) < std::numeric_limits<float>::infinity() ? y : 0.0F; };
  for (std::size_t j = 0; j < n; ++j) {
    float dj = 0.0F;
    if (dither > 0.0F) dj = dither * (static_cast<float>(lcg_next(rng) >> 9) * 0x1p-23F - 1.0F) * 1e-6F;
    const float l = left[j], r = right[j];
    const float yl = finite(channel(0, l + dj));
    const float yr = finite(channel(1, r - dj));
    left[j] = l * dry + yl * wet;
    right[j] = r * dry + yr * wet;
  }
  f.dither_rng = rng;
}

template <std::uint8_t Type>
void run_channels_shaped(VoiceFilter& f, float* left, float* right, std::size_t n) noexcept {
  if (f.drive <= 1e-4F) return run_channels<Type, kDriveOff>(f, left, right, n);
  switch (f.drive_shape) {
    case 1: return run_channels<Type, 1>(f, left, right, n);
    case 2: return run_channels<Type, 2>(f, left, right, n);
    case 3: return run_channels<Type, 3>(f, left, right, n);
    default: return run_channels<Type, 0>(f, left, right, n);
  }
}

using detail::F4;
using detail::I4;
using detail::min4;

F4 splat(float x) noexcept { return detail::splat4(x); }
F4 load(const FilterLanes::Lanes& a) noexcept { return F4{a[0], a[1], a[2], a[3]}; }
void store(FilterLanes::Lanes& a, F4 v) noexcept { a = {v[0], v[1], v[2], v[3]}; }

// rational_tanh lane by lane, the same arithmetic. Always inline: as a call
// it costs a fifth of the filter.
[[gnu::always_inline]] inline F4 rational_tanh4(F4 x) noexcept {
  x = detail::clamp4(x, -4.97F, 4.97F);
  const F4 x2 = x * x;
  return x * (splat(135135.0F) + x2 * (splat(17325.0F) + x2 * (splat(378.0F) + x2))) /
         (splat(135135.0F) + x2 * (splat(62370.0F) + x2 * (splat(3150.0F) + splat(28.0F) * x2)));
}

F4 morph_mix4(float morph, F4 low, F4 band, F4 high) noexcept {
  const float m = 2.0F * morph;
  return m <= 1.0F ? band * splat(m) + low * splat(1.0F - m) : high * splat(m - 1.0F) + band * splat(2.0F - m);
}

enum class LaneForm : std::uint8_t { Ladder, Svf, SvfBent };

// The lane forms' states and per-block settings, held in registers over a
// run of samples. The state-variable forms keep their two integrators in
// s0 and s1.
struct LaneRun {
  F4 s0, s1, s2, s3;
  F4 g, c1, c2, fb_norm, in_norm;
  F4 svf_g, svf_a1, svf_a2;
  F4 k;
  F4 drive_c;     // 14·drive + 1
  F4 drive_norm;
  F4 svf_sat;     // drive·3 + 1
  F4 svf_threshold;
  float drive;
  float morph;
  std::uint8_t mode;
  std::uint8_t drive_shape;
  std::uint8_t ladder_variant;
  std::uint8_t ladder_tanh;  // type 0
};

template <LaneForm Form>
[[gnu::always_inline]] inline LaneRun load_run(const VoiceFilter& f) noexcept {
  const FilterLanes& L = f.lanes;
  LaneRun r;  // every field set below (no zeroing first: the one-sample path builds one per sample)
  if constexpr (Form == LaneForm::Ladder) {
    r.s0 = load(L.ladder[0]);
    r.s1 = load(L.ladder[1]);
    r.s2 = load(L.ladder[2]);
    r.s3 = load(L.ladder[3]);
  } else {
    r.s0 = load(L.svf_ic1);
    r.s1 = load(L.svf_ic2);
    r.s2 = r.s3 = splat(0.0F);
  }
  r.g = load(L.g);
  r.c1 = load(L.c1);
  r.c2 = load(L.c2);
  r.fb_norm = load(L.fb_norm);
  r.in_norm = load(L.in_norm);
  r.svf_g = load(L.svf_g);
  r.svf_a1 = load(L.svf_a1);
  r.svf_a2 = load(L.svf_a2);
  r.k = splat(f.k);
  r.drive_c = splat(14.0F * f.drive + 1.0F);
  r.drive_norm = splat(f.drive_norm);
  r.svf_sat = splat(f.drive * 3.0F + 1.0F);
  r.svf_threshold = splat(f.svf_sat_threshold);
  r.drive = f.drive;
  r.morph = f.morph;
  r.mode = f.mode;
  r.drive_shape = f.drive_shape;
  r.ladder_variant = f.ladder_variant;
  r.ladder_tanh = f.filter_type == 0 ? 1 : 0;
  return r;
}

template <LaneForm Form>
void store_states(FilterLanes& L, const LaneRun& r, void (*put)(FilterLanes::Lanes&, F4)) noexcept {
  if constexpr (Form == LaneForm::Ladder) {
    put(L.ladder[0], r.s0);
    put(L.ladder[1], r.s1);
    put(L.ladder[2], r.s2);
    put(L.ladder[3], r.s3);
  } else {
    put(L.svf_ic1, r.s0);
    put(L.svf_ic2, r.s1);
  }
}

// The anti-aliased drive shapes 1 and 3 of both channels, one channel at a
// time; out of line, so that the lane loops, which mostly run without it,
// keep their registers.
[[gnu::noinline]] F4 anti_aliased_drive(VoiceFilter& f, F4 x) noexcept {
  const ChannelDrive d = channel_drive(f);
  if (f.drive_shape == 1) return F4{drive_sample<1>(d, f.ch[0], x[0]), drive_sample<1>(d, f.ch[1], x[1]), 0.0F, 0.0F};
  return F4{drive_sample<3>(d, f.ch[0], x[0]), drive_sample<3>(d, f.ch[1], x[1]), 0.0F, 0.0F};
}

// The drive stage of both channels: shapes 0 and 2 lane by lane, the
// anti-aliased shapes 1 and 3 (their antiderivatives need the library's
// logarithm and cosine) one channel at a time.
[[gnu::always_inline]] inline F4 drive_stage4(VoiceFilter& f, const LaneRun& r, F4 x) noexcept {
  if (r.drive <= 1e-4F) return x;
  if (r.drive_shape == 1 || r.drive_shape == 3) return anti_aliased_drive(f, x);
  const F4 u = r.drive_c * x;
  if (r.drive_shape == 2) {
    const F4 up = rational_tanh4(min4(u, splat(4.97F))) / r.drive_norm;
    const F4 down = splat(0.8F) * rational_tanh4(splat(0.6F) * u) / r.drive_norm;
    return u >= splat(0.0F) ? up : down;
  }
  return rational_tanh4(u) / r.drive_norm;
}

// One sample of the ladder (types 0 and 5) or a state-variable form (1, 2)
// of both channels at once, behind the drive; per lane the arithmetic of
// one channel.
template <LaneForm Form>
[[gnu::always_inline]] inline F4 lane_step(VoiceFilter& f, LaneRun& r, F4 x) noexcept {
  x = drive_stage4(f, r, x);
  if constexpr (Form == LaneForm::Svf) {
    const F4 ic1 = r.s0, ic2 = r.s1;
    const F4 bv = r.svf_a1 * ic1 + r.svf_a2 * (x - ic2);
    const F4 lv = ic2 + r.svf_g * bv;
    r.s0 = splat(2.0F) * bv - ic1;
    r.s1 = splat(2.0F) * lv - ic2;
    const F4 sat = (rational_tanh4(r.svf_sat * bv) - bv) * splat(0.2F);
    const F4 low = lv + sat;
    const F4 high = x - r.k * bv - lv - sat;
    switch (r.mode) {
      case 0: return low;
      case 1: return high;
      case 2: return bv;
      case 4: return morph_mix4(r.morph, low, bv, high);
      default: return high + low;
    }
  } else if constexpr (Form == LaneForm::SvfBent) {
    F4 ic1 = r.s0;
    const F4 ic2 = r.s1;
    const F4 t = r.svf_threshold;
    // fabs and copysign as the sign bit, lane by lane.
    constexpr auto kSign = static_cast<std::int32_t>(0x80000000u);
    const I4 sign = {kSign, kSign, kSign, kSign};
    const I4 bits = std::bit_cast<I4>(ic1);
    const F4 mag = std::bit_cast<F4>(bits & ~sign);
    const F4 e = mag - t;
    const F4 bent = e / (e * splat(0.35F) + splat(1.0F)) + t;
    ic1 = mag > t ? std::bit_cast<F4>((std::bit_cast<I4>(bent) & ~sign) | (bits & sign)) : ic1;
    const F4 bv = r.svf_a1 * ic1 + r.svf_a2 * (x - ic2);
    const F4 lv = ic2 + r.svf_g * bv;
    r.s0 = splat(2.0F) * bv - ic1;
    r.s1 = splat(2.0F) * lv - ic2;
    const F4 high = x - r.k * bv - lv;
    switch (r.mode) {
      case 0: return lv;
      case 2: return bv;
      case 3: return high + lv;
      case 4: return morph_mix4(r.morph, lv, bv, high);
      default: return high;
    }
  } else {
    const F4 g = r.g;
    F4 fb = (r.c1 * r.s0 + r.c2 * r.s1 + g * r.s2 + r.s3) * r.fb_norm * r.k;
    if (r.ladder_variant == 1) {
      const F4 up = rational_tanh4(min4(fb, splat(4.97F)));
      const F4 down = splat(0.72F) * rational_tanh4(splat(1.7F) * fb);
      fb = fb >= splat(0.0F) ? up : down;
    }
    F4 u = (x - fb) * r.in_norm;
    if (r.ladder_tanh != 0) u = rational_tanh4(u);
    const auto stage = [&](F4 in, F4& st) {
      const F4 v = (in - st) * g;
      const F4 y = v + st;
      st = y + v;
      return y;
    };
    const F4 y0 = stage(u, r.s0);
    const F4 y1 = stage(y0, r.s1);
    const F4 y2 = stage(y1, r.s2);
    const F4 y3 = stage(y2, r.s3);
    const auto high = [&] { return u - splat(4.0F) * y0 + splat(6.0F) * y1 - splat(4.0F) * y2 + y3; };
    const auto band = [&] { return splat(4.0F) * (y1 - y2); };
    switch (r.mode) {
      case 1: return high();
      case 2: return band();
      case 3: return u - splat(2.0F) * y1 + y3;
      case 4: return morph_mix4(r.morph, y3, band(), high());
      default: return r.ladder_variant == 1 ? y2 : y3;
    }
  }
}

// n samples in place: the dither, the filter `core` of both channels (left
// and right in lanes 0 and 1), non-finite results as 0 and the wet/dry mix.
template <typename Core>
[[gnu::always_inline]] inline void run_samples(VoiceFilter& f, float* left, float* right, std::size_t n,
                                               Core&& core) noexcept {
  const float dither = f.dither;
  const F4 wet = splat(f.mix);
  const F4 dry = splat(1.0F - f.mix);
  std::uint32_t rng = f.dither_rng;
  for (std::size_t j = 0; j < n; ++j) {
    float d = 0.0F;
    if (dither > 0.0F) d = dither * (static_cast<float>(lcg_next(rng) >> 9) * 0x1p-23F - 1.0F) * 1e-6F;
    const F4 in = F4{left[j], right[j], 0.0F, 0.0F};
    F4 y = core(F4{in[0] + d, in[1] - d, 0.0F, 0.0F});
    // Non-finite lanes (|y| not below infinity, NaN included) become 0.
    y = detail::abs4(y) < splat(std::numeric_limits<float>::infinity()) ? y : splat(0.0F);
    const F4 o = in * dry + y * wet;
    left[j] = o[0];
    right[j] = o[1];
  }
  f.dither_rng = rng;
}

template <LaneForm Form>
void run_lanes(VoiceFilter& f, float* left, float* right, std::size_t n) noexcept {
  LaneRun r = load_run<Form>(f);
  run_samples(f, left, right, n, [&](F4 x) { return lane_step<Form>(f, r, x); });
  store_states<Form>(f.lanes, r, store);
}

// ---- three filters of one setting side by side --------------------------
//
// The voice's three buses share their halves' settings, so their ladder,
// state-variable and comb forms can run in six lanes: the first two filters'
// channels in one vector, the third's in the low half of another. Lanes 2
// and 3 of a filter's own lanes are never used (a lone run feeds them zeros,
// which they keep), so only lanes 0 and 1 are read and written.

bool same_bits(float x, float y) noexcept { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); }

bool same_filter_setting(const VoiceFilter& a, const VoiceFilter& b) noexcept {
  const auto lanes = [](const FilterLanes::Lanes& x, const FilterLanes::Lanes& y) {
    return same_bits(x[0], y[0]) && same_bits(x[1], y[1]);
  };
  const FilterLanes& p = a.lanes;
  const FilterLanes& q = b.lanes;
  return a.filter_type == b.filter_type && a.mode == b.mode && a.drive_shape == b.drive_shape &&
         a.ladder_variant == b.ladder_variant && same_bits(a.mix, b.mix) && same_bits(a.dither, b.dither) &&
         same_bits(a.k, b.k) && same_bits(a.drive, b.drive) && same_bits(a.drive_norm, b.drive_norm) &&
         same_bits(a.morph, b.morph) && same_bits(a.svf_sat_threshold, b.svf_sat_threshold) && lanes(p.g, q.g) &&
         lanes(p.c1, q.c1) && lanes(p.c2, q.c2) && lanes(p.fb_norm, q.fb_norm) && lanes(p.in_norm, q.in_norm) &&
         lanes(p.svf_g, q.svf_g) && lanes(p.svf_a1, q.svf_a1) && lanes(p.svf_a2, q.svf_a2) &&
         same_bits(a.comb_feedback, b.comb_feedback) && same_bits(a.comb_damp, b.comb_damp) &&
         same_bits(a.ch[0].comb_delay, b.ch[0].comb_delay) && same_bits(a.ch[1].comb_delay, b.ch[1].comb_delay);
}

// Lanes 0 and 1 of x, then lanes 0 and 1 of y.
F4 low_halves(F4 x, F4 y) noexcept { return __builtin_shufflevector(x, y, 0, 1, 4, 5); }

void store_low(FilterLanes::Lanes& a, F4 v) noexcept {
  a[0] = v[0];
  a[1] = v[1];
}
void store_high(FilterLanes::Lanes& a, F4 v) noexcept {
  a[0] = v[2];
  a[1] = v[3];
}

// a's run with b's states in lanes 2 and 3 (the settings are a's in both
// halves).
template <LaneForm Form>
LaneRun load_pair_run(const VoiceFilter& a, const VoiceFilter& b) noexcept {
  LaneRun r = load_run<Form>(a);
  const FilterLanes& B = b.lanes;
  if constexpr (Form == LaneForm::Ladder) {
    r.s0 = low_halves(r.s0, load(B.ladder[0]));
    r.s1 = low_halves(r.s1, load(B.ladder[1]));
    r.s2 = low_halves(r.s2, load(B.ladder[2]));
    r.s3 = low_halves(r.s3, load(B.ladder[3]));
  } else {
    r.s0 = low_halves(r.s0, load(B.svf_ic1));
    r.s1 = low_halves(r.s1, load(B.svf_ic2));
  }
  for (F4* c : {&r.g, &r.c1, &r.c2, &r.fb_norm, &r.in_norm, &r.svf_g, &r.svf_a1, &r.svf_a2}) *c = low_halves(*c, *c);
  return r;
}


// run_samples for the three filters: each lane's dither drawn from its own
// filter's generator, then `core` on the first two filters' channels (x0)
// and the third's (x1, lanes 2 and 3 zero), non-finite results as 0 and the
// wet/dry mix, per lane the arithmetic of each filter's own run.
template <typename Core>
[[gnu::always_inline]] inline void run_trio_samples(VoiceFilter& a, VoiceFilter& b, VoiceFilter& c,
                                                    float* const* left, float* const* right, std::size_t n,
                                                    Core&& core) noexcept {
  using U4 = std::uint32_t __attribute__((vector_size(16)));
  const float dither = a.dither;
  const F4 wet = splat(a.mix);
  const F4 dry = splat(1.0F - a.mix);
  const F4 zero = splat(0.0F);
  constexpr auto kSign = static_cast<std::int32_t>(0x80000000u);
  U4 rng = {a.dither_rng, b.dither_rng, c.dither_rng, c.dither_rng};
  float* const l0 = left[0];
  float* const r0 = right[0];
  float* const l1 = left[1];
  float* const r1 = right[1];
  float* const l2 = left[2];
  float* const r2 = right[2];
  for (std::size_t j = 0; j < n; ++j) {
    F4 d = zero;
    if (dither > 0.0F) {
      rng = rng * 1664525u + 1013904223u;
      const F4 u = __builtin_convertvector(reinterpret_cast<I4>(rng >> 9), F4);
      d = splat(dither) * (u * splat(0x1p-23F) - splat(1.0F)) * splat(1e-6F);
    }
    // x − d is x + (−d): the right channels take the dither negated.
    const F4 d01 = detail::float4(detail::bits4(__builtin_shufflevector(d, d, 0, 0, 1, 1)) ^ I4{0, kSign, 0, kSign});
    const F4 d2 = detail::float4(detail::bits4(__builtin_shufflevector(d, zero, 2, 2, 4, 4)) ^ I4{0, kSign, 0, 0});
    const F4 in0 = {l0[j], r0[j], l1[j], r1[j]};
    const F4 in1 = {l2[j], r2[j], 0.0F, 0.0F};
    F4 y0 = in0 + d01;
    F4 y1 = in1 + d2;
    core(y0, y1);
    y0 = detail::abs4(y0) < splat(std::numeric_limits<float>::infinity()) ? y0 : zero;
    y1 = detail::abs4(y1) < splat(std::numeric_limits<float>::infinity()) ? y1 : zero;
    const F4 o0 = in0 * dry + y0 * wet;
    const F4 o1 = in1 * dry + y1 * wet;
    l0[j] = o0[0];
    r0[j] = o0[1];
    l1[j] = o0[2];
    r1[j] = o0[3];
    l2[j] = o1[0];
    r2[j] = o1[1];
  }
  if (dither > 0.0F) {
    a.dither_rng = rng[0];
    b.dither_rng = rng[1];
    c.dither_rng = rng[2];
  }
}

// The ladder and state-variable forms of three filters side by side.
template <LaneForm Form>
void run_trio(VoiceFilter& a, VoiceFilter& b, VoiceFilter& c, float* const* left, float* const* right,
              std::size_t n) noexcept {
  LaneRun r0 = load_pair_run<Form>(a, b);
  LaneRun r1 = load_run<Form>(c);
  run_trio_samples(a, b, c, left, right, n, [&](F4& x0, F4& x1) {
    x0 = lane_step<Form>(a, r0, x0);
    x1 = lane_step<Form>(c, r1, x1);
  });
  store_states<Form>(a.lanes, r0, store_low);
  store_states<Form>(b.lanes, r0, store_high);
  store_states<Form>(c.lanes, r1, store_low);
}

// The comb of three filters side by side: the six channels' drive and comb
// arithmetic in lanes (the anti-aliased soft shape's logarithm lane by lane),
// each channel reading and writing its own line.
template <int Shape>
void run_comb_trio(VoiceFilter& a, VoiceFilter& b, VoiceFilter& c, float* const* left, float* const* right,
                   std::size_t n) noexcept {
  std::array<FilterChannel*, 6> ch = {&a.ch[0], &a.ch[1], &b.ch[0], &b.ch[1], &c.ch[0], &c.ch[1]};
  const ChannelDrive cd = channel_drive(a);
  const LaneRun r = load_run<LaneForm::Ladder>(a);  // the drive's lane values
  const std::array<CombLine, 2> line = {comb_line(a.ch[0]), comb_line(a.ch[1])};
  const F4 fr = {line[0].fr, line[1].fr, line[0].fr, line[1].fr};
  const F4 feedback = splat(a.comb_feedback);
  const F4 damp_k = splat(a.comb_damp);
  const bool difference = a.mode == 1 || a.mode == 3;
  const F4 zero = splat(0.0F);
  const F4 inf = splat(std::numeric_limits<float>::infinity());
  // Per vector: lanes 0..3 of the first, 0..1 of the second.
  const auto gather = [&](auto&& field) {
    return std::array<F4, 2>{F4{field(*ch[0]), field(*ch[1]), field(*ch[2]), field(*ch[3])},
                             F4{field(*ch[4]), field(*ch[5]), 0.0F, 0.0F}};
  };
  std::array<F4, 2> damp = gather([](const FilterChannel& x) { return x.comb_damp_state; });
  std::array<F4, 2> prev_x = gather([](const FilterChannel& x) { return x.adaa_prev_x; });
  std::array<F4, 2> prev_F = gather([](const FilterChannel& x) { return x.adaa_prev_F; });
  std::array<std::uint64_t, 6> w{};
  for (std::size_t k = 0; k < 6; ++k) w[k] = ch[k]->comb_write;
  const auto drive = [&](F4 x, std::size_t v, std::size_t lanes) __attribute__((always_inline)) {
    if constexpr (Shape == kDriveOff) {
      return x;
    } else if constexpr (Shape == 1) {
      const F4 u = detail::abs4(splat(cd.c) * x);
      F4 lg = zero;
      for (std::size_t l = 0; l < lanes; ++l) lg[l] = std::log1p(u[l]);
      const F4 F = (u - lg) * splat(cd.plus_one) / splat(cd.c);
      const F4 slope = (F - prev_F[v]) / (x - prev_x[v]);
      const F4 um = splat(cd.c) * ((x + prev_x[v]) / splat(2.0F));
      const F4 mean = um / (detail::abs4(um) + splat(1.0F)) * splat(cd.plus_one);
      const F4 y = detail::abs4(x - prev_x[v]) > splat(1e-5F) ? slope : mean;
      prev_x[v] = x;
      prev_F[v] = F;
      return detail::abs4(y) < inf ? y : zero;
    } else {
      return drive_stage4(a, r, x);
    }
  };
  const auto comb = [&](F4 x, std::size_t v, std::size_t lanes) __attribute__((always_inline)) {
    x = drive(x, v, lanes);
    F4 ra = zero, rb = zero;
    for (std::size_t l = 0; l < lanes; ++l) {
      const FilterChannel& h = *ch[4 * v + l];
      const std::uint64_t di = line[l % 2].di;
      const std::uint64_t at = w[4 * v + l];
      ra[l] = h.comb[(at + 2048 - di) % 2048];
      rb[l] = h.comb[(at + 2048 - di - 1) % 2048];
    }
    const F4 delayed = ra + (rb - ra) * fr;
    damp[v] += (delayed - damp[v]) * damp_k;
    const F4 s = feedback * damp[v] + x;
    const F4 kept = detail::abs4(s) < inf ? detail::clamp4(s, -8.0F, 8.0F) : zero;
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::size_t k = 4 * v + l;
      ch[k]->comb[w[k]] = kept[l];
      w[k] = (w[k] + 1) % 2048;
    }
    return difference ? x - delayed : delayed;
  };
  run_trio_samples(a, b, c, left, right, n, [&](F4& x0, F4& x1) {
    x0 = comb(x0, 0, 4);
    x1 = comb(x1, 1, 2);
  });
  for (std::size_t k = 0; k < 6; ++k) {
    FilterChannel& h = *ch[k];
    h.comb_write = w[k];
    h.comb_damp_state = damp[k / 4][k % 4];
    if constexpr (Shape == 1) {
      h.adaa_prev_x = prev_x[k / 4][k % 4];
      h.adaa_prev_F = prev_F[k / 4][k % 4];
    }
  }
}

}  // namespace

void clear_voice_filter(VoiceFilter& f) noexcept {
  f.lanes.ladder = {};
  f.lanes.svf_ic1 = {};
  f.lanes.svf_ic2 = {};
  for (FilterChannel& c : f.ch) {
    c.comb.fill(0.0F);
    c.comb_write = 0;
    c.comb_damp_state = 0.0F;
    c.formant_state = {};
    c.adaa_prev_x = c.adaa_prev_F = 0.0F;
  }
}

float drive_shape_value(std::uint8_t shape, float x, float drive) noexcept {
  return shape_value(shape, x, drive, drive_norm(drive));
}

void process_voice_filter_block(VoiceFilter& f, float* left, float* right, std::size_t n) noexcept {
  if (f.mix <= 0.0F) return;
  switch (f.filter_type) {
    case 1: run_lanes<LaneForm::Svf>(f, left, right, n); return;
    case 2: run_lanes<LaneForm::SvfBent>(f, left, right, n); return;
    case 3: run_channels_shaped<3>(f, left, right, n); return;
    case 4: run_channels_shaped<4>(f, left, right, n); return;
    default: run_lanes<LaneForm::Ladder>(f, left, right, n); return;
  }
}

bool process_voice_filter_trio(VoiceFilter& a, VoiceFilter& b, VoiceFilter& c, float* const* left,
                               float* const* right, std::size_t n) noexcept {
  if (!same_filter_setting(a, b) || !same_filter_setting(a, c)) return false;
  const bool driven = a.drive > 1e-4F;
  // The vowel filter and the anti-aliased sine drive stay one channel at a
  // time; the soft one runs side by side only in front of the comb.
  if (a.filter_type == 4 || (driven && a.drive_shape == 3)) return false;
  if (driven && a.drive_shape == 1 && a.filter_type != 3) return false;
  if (a.mix <= 0.0F) return true;
  switch (a.filter_type) {
    case 1: run_trio<LaneForm::Svf>(a, b, c, left, right, n); return true;
    case 2: run_trio<LaneForm::SvfBent>(a, b, c, left, right, n); return true;
    case 3:
      if (!driven) run_comb_trio<kDriveOff>(a, b, c, left, right, n);
      else if (a.drive_shape == 1) run_comb_trio<1>(a, b, c, left, right, n);
      else run_comb_trio<0>(a, b, c, left, right, n);
      return true;
    default: run_trio<LaneForm::Ladder>(a, b, c, left, right, n); return true;
  }
}

void process_voice_filter(VoiceFilter& f, float& left, float& right) noexcept {
  process_voice_filter_block(f, &left, &right, 1);
}

void update_filter_coefficients(VoiceFilter& f, float a, float r, float d, float s, float t, float l,
                                float sr) noexcept {
  f.sample_rate = sr;
  f.drive = std::clamp(d, 0.0F, 1.0F);
  f.drive_norm = drive_norm(f.drive);
  f.morph = std::clamp(t, 0.0F, 1.0F);
  l = std::clamp(l, 0.0F, 1.0F);
  if (l > 0.0F && f.mix <= 0.0F) clear_voice_filter(f);
  f.mix = l;
  if (l <= 0.0F) return;
  const float fmax = 0.5F * sr * 0.94F;
  const float k = std::exp2(1.5F * s);
  const std::array<float, 2> cut = {std::clamp(a / k, 20.0F, fmax), std::clamp(a * k, 20.0F, fmax)};
  const float R = std::min(std::max(r, 0.0F), 1.0F);
  const float Q = std::min(std::max(a / 700.0F, 0.12F), 8.0F);
  float F = 0.0F;
  if (f.filter_type >= 1 && f.filter_type <= 4) {
    F = std::max(1.0F / (9.5F * R + 0.5F), 0.02F);
  } else {
    F = 4.05F * R;
    if (f.filter_type == 5) F = std::min(F, 3.98F);
  }
  f.k = F;
  f.svf_sat_threshold = 3.0F / (3.0F * f.drive + 1.0F);
  f.comb_feedback = 0.44F * R + 0.55F;
  f.comb_damp = std::clamp(1.0F - std::exp(-2.0F * kPi * ((1.0F - R) * 9000.0F + 800.0F) / sr), 0.02F, 1.0F);
  f.formant_q = Q;
  FilterLanes& L = f.lanes;
  for (std::size_t c = 0; c < 2; ++c) {
    const float g = std::tan(std::min(kPi * cut[c] / sr, 1.45F));
    f.ch[c].comb_delay = std::clamp(sr / cut[c], 2.0F, 2044.0F);
    const float m = g / (1.0F + g);
    L.g[c] = m;
    L.c2[c] = m * m;
    L.c1[c] = m * m * m;
    L.fb_norm[c] = 1.0F / (1.0F + g);
    L.in_norm[c] = 1.0F / (F * m * m * m * m + 1.0F);
    L.svf_g[c] = g;
    L.svf_a1[c] = 1.0F / ((F + g) * g + 1.0F);
    L.svf_a2[c] = g / ((F + g) * g + 1.0F);
  }
}

}  // namespace kv::synth
