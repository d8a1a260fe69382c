// The voice filter's ladder and state-variable forms with both channels in
// vector lanes, and three filters of one setting side by side (the voice's
// three buses in six lanes).
#include "synth/voice/voice_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "synth/detail/lanes.hpp"
#include "synth/osc/oscillator.hpp"
#include "synth/voice/voice_filter_stages.hpp"

namespace kv::synth {

namespace {

using detail::channel_drive;
using detail::ChannelDrive;
using detail::comb_line;
using detail::CombLine;
using detail::drive_norm;
using detail::drive_sample;
using detail::kDriveOff;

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

namespace detail {

void run_voice_filter_lanes(VoiceFilter& f, float* left, float* right, std::size_t n) noexcept {
  switch (f.filter_type) {
    case 1: run_lanes<LaneForm::Svf>(f, left, right, n); return;
    case 2: run_lanes<LaneForm::SvfBent>(f, left, right, n); return;
    default: run_lanes<LaneForm::Ladder>(f, left, right, n); return;
  }
}

}  // namespace detail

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

}  // namespace kv::synth
