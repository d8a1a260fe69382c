// The voice filter's stages that its one-filter and three-filter runs
// share: the drive shapes (one channel at a time and in lanes), the comb's
// read position, and the ladder and state-variable forms of both channels
// in vector lanes. Inline (most of it always): the runs keep their state in
// registers over the block.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

#include "synth/detail/lanes.hpp"
#include "synth/osc/oscillator.hpp"
#include "synth/voice/voice_filter.hpp"

namespace kv::synth::detail {

constexpr float kPi = std::numbers::pi_v<float>;

inline float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0F; }

inline float drive_norm(float drive) noexcept { return std::max(rational_tanh(std::min(14.0F * drive + 1.0F, 4.97F)), 0.05F); }

// The shaper with its normaliser given: the filter keeps the normaliser per
// block, since it depends on the drive alone.
inline float shape_value(std::uint8_t shape, float x, float drive, float norm) noexcept {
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

inline ChannelDrive channel_drive(const VoiceFilter& f) noexcept {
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

// One channel's comb line with its per-block read position.
struct CombLine {
  std::uint64_t di;
  float fr;
};

inline CombLine comb_line(const FilterChannel& ch) noexcept {
  const float delay = std::clamp(ch.comb_delay, 1.0F, 2046.0F);
  const auto di = static_cast<std::uint64_t>(delay);
  return {di, delay - static_cast<float>(di)};
}


inline F4 splat(float x) noexcept { return detail::splat4(x); }
inline F4 load(const FilterLanes::Lanes& a) noexcept { return F4{a[0], a[1], a[2], a[3]}; }
inline void store(FilterLanes::Lanes& a, F4 v) noexcept { a = {v[0], v[1], v[2], v[3]}; }

// rational_tanh lane by lane, the same arithmetic. Always inline: as a call
// it costs a fifth of the filter.
[[gnu::always_inline]] inline F4 rational_tanh4(F4 x) noexcept {
  x = detail::clamp4(x, -4.97F, 4.97F);
  const F4 x2 = x * x;
  return x * (splat(135135.0F) + x2 * (splat(17325.0F) + x2 * (splat(378.0F) + x2))) /
         (splat(135135.0F) + x2 * (splat(62370.0F) + x2 * (splat(3150.0F) + splat(28.0F) * x2)));
}

inline F4 morph_mix4(float morph, F4 low, F4 band, F4 high) noexcept {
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
inline void store_states(FilterLanes& L, const LaneRun& r, void (*put)(FilterLanes::Lanes&, F4)) noexcept {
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
[[gnu::noinline]] inline F4 anti_aliased_drive(VoiceFilter& f, F4 x) noexcept {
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
inline void run_lanes(VoiceFilter& f, float* left, float* right, std::size_t n) noexcept {
  LaneRun r = load_run<Form>(f);
  run_samples(f, left, right, n, [&](F4 x) { return lane_step<Form>(f, r, x); });
  store_states<Form>(f.lanes, r, store);
}

}  // namespace kv::synth::detail
