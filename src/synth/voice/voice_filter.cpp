#include "synth/voice/voice_filter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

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

float morph_mix(float morph, float low, float band, float high) noexcept {
  const float m = 2.0F * morph;
  return m <= 1.0F ? band * m + low * (1.0F - m) : high * (m - 1.0F) + band * (2.0F - m);
}

float process_channel(VoiceFilter& f, FilterChannel& ch, float x) noexcept {
  x = drive_stage(f, ch, x);
  switch (f.filter_type) {
    case 1: {
      const float bv = ch.svf_a1 * ch.svf_ic1 + ch.svf_a2 * (x - ch.svf_ic2);
      const float lv = ch.svf_ic2 + ch.svf_g * bv;
      ch.svf_ic1 = 2.0F * bv - ch.svf_ic1;
      ch.svf_ic2 = 2.0F * lv - ch.svf_ic2;
      const float s = (rational_tanh((f.drive * 3.0F + 1.0F) * bv) - bv) * 0.2F;
      const float low = lv + s;
      const float high = x - f.k * bv - lv - s;
      switch (f.mode) {
        case 0: return low;
        case 1: return high;
        case 2: return bv;
        case 4: return morph_mix(f.morph, low, bv, high);
        default: return high + low;
      }
    }
    case 2: {
      float ic1 = ch.svf_ic1;
      const float t = f.svf_sat_threshold;
      if (std::fabs(ic1) > t) {
        const float e = std::fabs(ic1) - t;
        ic1 = std::copysign(e / (e * 0.35F + 1.0F) + t, ic1);
      }
      const float bv = ch.svf_a1 * ic1 + ch.svf_a2 * (x - ch.svf_ic2);
      const float lv = ch.svf_ic2 + ch.svf_g * bv;
      ch.svf_ic1 = 2.0F * bv - ic1;
      ch.svf_ic2 = 2.0F * lv - ch.svf_ic2;
      const float high = x - f.k * bv - lv;
      switch (f.mode) {
        case 0: return lv;
        case 2: return bv;
        case 3: return high + lv;
        case 4: return morph_mix(f.morph, lv, bv, high);
        default: return high;
      }
    }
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
    default: {
      auto& s = ch.ladder;
      float fb = (ch.c1 * s[0] + ch.c2 * s[1] + ch.g * s[2] + s[3]) * ch.fb_norm * f.k;
      if (f.ladder_variant == 1) fb = fb >= 0.0F ? rational_tanh(std::min(fb, 4.97F)) : 0.72F * rational_tanh(1.7F * fb);
      float u = (x - fb) * ch.in_norm;
      if (f.filter_type == 0) u = rational_tanh(u);
      std::array<float, 4> y{};
      float in = u;
      for (std::size_t i = 0; i < 4; ++i) {
        const float v = (in - s[i]) * ch.g;
        y[i] = v + s[i];
        s[i] = y[i] + v;
        in = y[i];
      }
      const float high = u - 4.0F * y[0] + 6.0F * y[1] - 4.0F * y[2] + y[3];
      const float band = 4.0F * (y[1] - y[2]);
      switch (f.mode) {
        case 1: return high;
        case 2: return band;
        case 3: return u - 2.0F * y[1] + y[3];
        case 4: return morph_mix(f.morph, y[3], band, high);
        default: return f.ladder_variant == 1 ? y[2] : y[3];
      }
    }
  }
}

}  // namespace

void clear_voice_filter(VoiceFilter& f) noexcept {
  for (FilterChannel& c : f.ch) {
    c.ladder = {};
    c.comb.fill(0.0F);
    c.comb_write = 0;
    c.comb_damp_state = 0.0F;
    c.svf_ic1 = c.svf_ic2 = 0.0F;
    c.formant_state = {};
    c.adaa_prev_x = c.adaa_prev_F = 0.0F;
  }
}

float drive_shape_value(std::uint8_t shape, float x, float drive) noexcept {
  return shape_value(shape, x, drive, drive_norm(drive));
}

void process_voice_filter(VoiceFilter& f, float& left, float& right) noexcept {
  if (f.mix <= 0.0F) return;
  float d = 0.0F;
  if (f.dither > 0.0F) d = f.dither * (static_cast<float>(lcg_next(f.dither_rng) >> 9) * 0x1p-23F - 1.0F) * 1e-6F;
  const float l = finite_or_zero(process_channel(f, f.ch[0], left + d));
  const float r = finite_or_zero(process_channel(f, f.ch[1], right - d));
  left = left * (1.0F - f.mix) + l * f.mix;
  right = right * (1.0F - f.mix) + r * f.mix;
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
  for (std::size_t c = 0; c < 2; ++c) {
    FilterChannel& ch = f.ch[c];
    const float g = std::tan(std::min(kPi * cut[c] / sr, 1.45F));
    ch.comb_delay = std::clamp(sr / cut[c], 2.0F, 2044.0F);
    const float m = g / (1.0F + g);
    ch.g = m;
    ch.c2 = m * m;
    ch.c1 = m * m * m;
    ch.fb_norm = 1.0F / (1.0F + g);
    ch.in_norm = 1.0F / (F * m * m * m * m + 1.0F);
    ch.svf_g = g;
    ch.svf_a1 = 1.0F / ((F + g) * g + 1.0F);
    ch.svf_a2 = g / ((F + g) * g + 1.0F);
  }
}

}  // namespace kv::synth
