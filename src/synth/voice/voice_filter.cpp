// The voice filter: one filter's block (the comb and the vowel filter one
// channel at a time, the other forms through voice_filter_lanes.cpp) and its
// coefficients.
#include "synth/voice/voice_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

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
using detail::drive_shape_at;
using detail::kDriveOff;

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kFormants[5][3] = {
    {730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010}, {570, 840, 2410}, {300, 870, 2240}};


// The vowel filter's section coefficients for the filter's morph, formant
// shift and sample rate, kept while those hold.
void settle_formants(const VoiceFilter& f, FilterChannel& ch) noexcept {
  // The tangents are costly, so they are redone only on a change. The cached rate starts at −1,
  // which no real rate equals, so the first call fills them in.
  if (f.morph != ch.formant_cached_morph || f.formant_shift != ch.formant_cached_shift ||
      f.sample_rate != ch.formant_cached_rate) {
    ch.formant_cached_morph = f.morph;
    ch.formant_cached_shift = f.formant_shift;
    ch.formant_cached_rate = f.sample_rate;
    // Morph walks through the five rows: 0.375 gives v = 1.5, halfway between rows 1 and 2, so the
    // first formant is 400 Hz before the shift. At morph 1, i and j are both 4 and t is 0, which
    // stays inside the table.
    const float v = std::clamp(f.morph, 0.0F, 1.0F) * 4.0F;
    const auto i = static_cast<std::size_t>(std::floor(v));
    const std::size_t j = std::min<std::size_t>(i + 1, 4);
    const float t = v - static_cast<float>(i);
    for (std::size_t n = 0; n < 3; ++n) {
      const float hz = std::clamp(
          f.formant_shift * (kFormants[std::min<std::size_t>(i, 4)][n] +
                             (kFormants[j][n] - kFormants[std::min<std::size_t>(i, 4)][n]) * t),
          40.0F, 16000.0F);
      // Held to 1.4, short of π/2, where the tangent blows up.
      ch.formant_g[n] = std::tan(std::min(hz * kPi / f.sample_rate, 1.4F));
    }
  }
}

// ---- the comb and the vowel filter over a block -------------------------
//
// The comb (3) and the vowel filter (4) run one channel at a time behind the
// drive stage, with the per-block values read once and the drive shape fixed
// per run.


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
    // Solves the section's feedback loop in closed form, so run_channels gets the band output from
    // the current input without a one-sample delay.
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
      // Both reads come before the write at w. Adding 2048 first keeps the unsigned index from
      // wrapping: w = 1 with di = 100 reads 1949 and, one sample older, 1948.
      const std::uint64_t w = ch.comb_write;
      const std::uint64_t di = line[c].di;
      const float a = ch.comb[(w + 2048 - di) % 2048];
      const float b = ch.comb[(w + 2048 - di - 1) % 2048];
      const float delayed = a + (b - a) * line[c].fr;
      ch.comb_damp_state += (delayed - ch.comb_damp_state) * damp;
      const float v = feedback * ch.comb_damp_state + x;
      // A non-finite value stored here would keep coming back through the feedback, so it becomes
      // 0; the clamp bounds the level in the line.
      ch.comb[w] = std::isfinite(v) ? std::clamp(v, -8.0F, 8.0F) : 0.0F;
      ch.comb_write = (w + 1) % 2048;
      return difference ? x - delayed : delayed;
    } else {
      const VowelSections& s = vowel[c];
      std::array<float, 3> band;
      for (std::size_t k = 0; k < 3; ++k) {
        // The three sections run in parallel on the same x. bv and lv both need the old integrator
        // states, so the states are updated only after them.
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
    // With dither at 1 the draw scales to an offset between −1e-6 and 0. One draw serves both
    // channels, added left and subtracted right, and the dry path stays without it.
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
  return drive_shape_at(shape, x, drive, drive_norm(drive));
}

void process_voice_filter_block(VoiceFilter& f, float* left, float* right, std::size_t n) noexcept {
  // Buffers and states stay untouched, so the states go stale; update_filter_coefficients clears
  // them when the mix rises again.
  if (f.mix <= 0.0F) return;
  switch (f.filter_type) {
    case 3: run_channels_shaped<3>(f, left, right, n); return;
    case 4: run_channels_shaped<4>(f, left, right, n); return;
    default: detail::run_voice_filter_lanes(f, left, right, n); return;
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
  // Tests the previous mix, so it must run before f.mix is overwritten.
  if (l > 0.0F && f.mix <= 0.0F) clear_voice_filter(f);
  f.mix = l;
  if (l <= 0.0F) return;
  const float fmax = 0.5F * sr * 0.94F;
  // Spread moves the channels apart by equal ratios: 0.5 gives k of about 1.68, so 1000 Hz becomes
  // about 595 left and 1682 right.
  const float k = std::exp2(1.5F * s);
  const std::array<float, 2> cut = {std::clamp(a / k, 20.0F, fmax), std::clamp(a * k, 20.0F, fmax)};
  const float R = std::min(std::max(r, 0.0F), 1.0F);
  // The vowel filter takes its sharpness from the cutoff: 700 Hz gives 1.
  const float Q = std::min(std::max(a / 700.0F, 0.12F), 8.0F);
  float F = 0.0F;
  if (f.filter_type >= 1 && f.filter_type <= 4) {
    // In the state-variable forms k is damping, falling from 2 at no resonance to 0.1 at full.
    F = std::max(1.0F / (9.5F * R + 0.5F), 0.02F);
  } else {
    // In the ladder k is feedback, and a linear four-stage ladder starts to oscillate at 4. Type 0
    // bounds its input with a tanh and may pass that point; type 5 has no such tanh and is held
    // below it.
    F = 4.05F * R;
    if (f.filter_type == 5) F = std::min(F, 3.98F);
  }
  f.k = F;
  f.svf_sat_threshold = 3.0F / (3.0F * f.drive + 1.0F);
  // Peaks at 0.99, below 1, so the comb's repeats fade.
  f.comb_feedback = 0.44F * R + 0.55F;
  // The corner falls from 9800 Hz to 800 Hz as resonance rises, so longer rings are also darker.
  f.comb_damp = std::clamp(1.0F - std::exp(-2.0F * kPi * ((1.0F - R) * 9000.0F + 800.0F) / sr), 0.02F, 1.0F);
  f.formant_q = Q;
  FilterLanes& L = f.lanes;
  for (std::size_t c = 0; c < 2; ++c) {
    const float g = std::tan(std::min(kPi * cut[c] / sr, 1.45F));
    // One period of the cutoff in samples: 48 for 1000 Hz at 48 kHz. The upper limit leaves room
    // in the 2048-sample line for the older neighbour that interpolation reads.
    f.ch[c].comb_delay = std::clamp(sr / cut[c], 2.0F, 2044.0F);
    // lane_step needs the last stage's output before it is computed. c1, c2 and fb_norm weigh the
    // stored stage states into that feedback, and in_norm divides out the part that depends on the
    // current input, 1 + F·m⁴.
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
