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

float drive_antiderivative(std::uint8_t shape, float x, float drive, float c) noexcept {
  if (shape == 1) {
    const float u = std::fabs(c * x);
    return (u - std::log1p(u)) * (drive + 1.0F) / c;
  }
  const float b = c * 2.4F * kPi / 2.0F;
  return -std::cos(x * b) / b;
}

float drive_stage(VoiceFilter& f, FilterChannel& ch, float x) noexcept {
  if (f.drive <= 1e-4F) return x;
  if (f.drive_shape == 1 || f.drive_shape == 3) {
    const float c = 14.0F * f.drive + 1.0F;
    const float F = drive_antiderivative(f.drive_shape, x, f.drive, c);
    float y;
    if (std::fabs(x - ch.adaa_prev_x) > 1e-5F) {
      y = (F - ch.adaa_prev_F) / (x - ch.adaa_prev_x);
    } else {
      y = shape_value(f.drive_shape, (x + ch.adaa_prev_x) / 2.0F, f.drive, f.drive_norm);
    }
    ch.adaa_prev_x = x;
    ch.adaa_prev_F = F;
    return finite_or_zero(y);
  }
  return shape_value(f.drive_shape, x, f.drive, f.drive_norm);
}

// The comb (3) and the vowel filter (4), one channel at a time, behind the
// drive stage.
float process_channel(VoiceFilter& f, FilterChannel& ch, float x) noexcept {
  x = drive_stage(f, ch, x);
  switch (f.filter_type) {
    case 3: {
      const float delay = std::clamp(ch.comb_delay, 1.0F, 2046.0F);
      const auto di = static_cast<std::uint64_t>(delay);
      const float fr = delay - static_cast<float>(di);
      const float a = ch.comb[(ch.comb_write + 2048 - di) % 2048];
      const float b = ch.comb[(ch.comb_write + 2048 - di - 1) % 2048];
      const float delayed = a + (b - a) * fr;
      ch.comb_damp_state += (delayed - ch.comb_damp_state) * f.comb_damp;
      const float w = f.comb_feedback * ch.comb_damp_state + x;
      ch.comb[ch.comb_write] = std::isfinite(w) ? std::clamp(w, -8.0F, 8.0F) : 0.0F;
      ch.comb_write = (ch.comb_write + 1) % 2048;
      return (f.mode == 1 || f.mode == 3) ? x - delayed : delayed;
    }
    case 4: {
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
      const float r = 1.0F / std::max(f.formant_q, 0.35F);
      std::array<float, 3> band{};
      for (std::size_t n = 0; n < 3; ++n) {
        const float g = ch.formant_g[n];
        const float a = 1.0F / ((r + g) * g + 1.0F);
        float& ic1 = ch.formant_state[2 * n];
        float& ic2 = ch.formant_state[2 * n + 1];
        const float bv = a * ic1 + g * a * (x - ic2);
        const float lv = ic2 + g * bv;
        ic1 = 2.0F * bv - ic1;
        ic2 = 2.0F * lv - ic2;
        band[n] = bv;
      }
      return (band[0] + 0.7F * band[1] + 0.45F * band[2]) * 1.6F;
    }
    default: return x;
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
LaneRun load_run(const VoiceFilter& f) noexcept {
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
void store_run(VoiceFilter& f, const LaneRun& r) noexcept {
  FilterLanes& L = f.lanes;
  if constexpr (Form == LaneForm::Ladder) {
    store(L.ladder[0], r.s0);
    store(L.ladder[1], r.s1);
    store(L.ladder[2], r.s2);
    store(L.ladder[3], r.s3);
  } else {
    store(L.svf_ic1, r.s0);
    store(L.svf_ic2, r.s1);
  }
}

// The drive stage of both channels: shapes 0 and 2 lane by lane, the
// anti-aliased shapes 1 and 3 (their antiderivatives need the library's
// logarithm and cosine) one channel at a time.
[[gnu::always_inline]] inline F4 drive_stage4(VoiceFilter& f, const LaneRun& r, F4 x) noexcept {
  if (r.drive <= 1e-4F) return x;
  if (r.drive_shape == 1 || r.drive_shape == 3) {
    return F4{drive_stage(f, f.ch[0], x[0]), drive_stage(f, f.ch[1], x[1]), 0.0F, 0.0F};
  }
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
  store_run<Form>(f, r);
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
    case 3:
    case 4:
      run_samples(f, left, right, n, [&](F4 x) {
        return F4{process_channel(f, f.ch[0], x[0]), process_channel(f, f.ch[1], x[1]), 0.0F, 0.0F};
      });
      return;
    default: run_lanes<LaneForm::Ladder>(f, left, right, n); return;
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
