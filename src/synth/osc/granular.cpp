// The granular oscillator: up to 64 windowed grains read from a shared grain
// source with an 8-point interpolated read, spawned at the density's rate
// around a scanning playhead, panned at constant power, normalised by their
// summed window and DC-blocked per channel. Fast grains read a halved copy
// of the source so that the interpolation never reaches far.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "synth/osc/oscillator.hpp"
#include "synth/osc/param_values.hpp"

namespace kv::synth {

namespace {

constexpr float kTwoPi = 2.0F * std::numbers::pi_v<float>;
// 2^-level for the source's halved copies (a grain's position counts samples
// of the full-length source).
constexpr std::array<float, 9> kLevelScale = {1.0F,         0.5F,          0.25F,          0.125F,         0.0625F,
                                              0.03125F,     0.015625F,     0.0078125F,     0.00390625F};

std::uint32_t step_l(std::uint32_t x) noexcept { return x * 1664525u + 1013904223u; }
std::uint32_t step_m(std::uint32_t x) noexcept { return x * 389569705u + 1196435762u; }
float unit(std::uint32_t x) noexcept { return static_cast<float>(x >> 8) * 0x1p-24F; }

float window_at(std::uint8_t window, float phase) noexcept {
  switch (window) {
    case 1: return std::exp(-18.0F * (phase - 0.5F) * (phase - 0.5F));
    case 2: return 1.0F - std::fabs(2.0F * phase - 1.0F);
    case 3: return std::min({5.0F * phase, 5.0F * (1.0F - phase), 1.0F});
    case 4: return 1.0F;
    default: return (1.0F - std::cos(kTwoPi * phase)) / 2.0F;
  }
}

// Samples of level `level` (0 the full-rate source, k its k-th halved copy;
// one beyond the last reads the full-rate samples).
std::span<const float> level_samples(const GrainSource& src, std::uint64_t level) noexcept {
  if (level == 0 || level > src.levels.size()) return src.samples;
  return src.levels[static_cast<std::size_t>(level - 1)];
}

void spawn_grain(GranularOsc& s, const GrainSource& src, float read, float sample_rate) noexcept {
  const std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(s.grain_limit), kGrains));
  Grain* g = nullptr;
  for (std::size_t i = 0; i < limit; ++i) {
    if (s.grains[i].active == 0) {
      g = &s.grains[i];
      break;
    }
  }
  if (g == nullptr) return;
  const float spray_u = unit(step_l(s.rng));
  std::uint32_t b = step_m(s.rng);
  const float pitch_value = unit(b) - 0.5F;
  bool reversed = false;
  if (s.reverse > 0.0F) {
    b = step_l(b);
    reversed = s.reverse > unit(b);
  }
  const std::uint32_t c = step_m(b);
  s.rng = c;
  const float length = src.length_f;
  float inc = 0.0F;
  float spray = 0.0F;
  if (src.is_recording == 0) {
    // One cycle of a waveform: the cycle plays once per period.
    inc = s.freq_hz * length / sample_rate;
    spray = length * s.spray * 0.5F * (2.0F * spray_u - 1.0F);
  } else {
    inc = s.freq_hz / s.root_hz;
    spray = 0.25F * s.spray * sample_rate * (2.0F * spray_u - 1.0F);
  }
  inc *= 1.0F + pitch_value * s.pitch_random * 0.2F;
  if (reversed) inc = -inc;
  std::uint64_t level = 0;
  const float speed = std::fabs(inc);
  if (speed > 1.0F && !src.levels.empty()) {
    const float l = std::log2(speed);
    const float f = std::floor(l);
    const auto count = static_cast<float>(src.levels.size());
    if (f >= count) {
      level = src.levels.size();
    } else {
      // The level between two octaves is chosen with the probability of
      // the fraction, drawn without moving the grain generator.
      const bool up = unit(step_m(c)) < l - f;
      level = static_cast<std::uint64_t>(std::min(f + (up ? 1.0F : 0.0F), count));
    }
  }
  g->level = level;
  g->pos = read + spray;
  g->inc = inc;
  g->phase = 0.0F;
  g->phase_inc = 1.0F / std::max(s.grain_size_ms * sample_rate / 1000.0F, 4.0F);
  g->pan = (2.0F * unit(step_l(b)) - 1.0F) * s.pan_spread;
  g->gain = 1.0F - unit(c) * s.level_random;
  const float angle = (std::clamp(g->pan, -1.0F, 1.0F) + 1.0F) * std::numbers::pi_v<float> / 4.0F;
  g->pan_left = std::cos(angle);
  g->pan_right = std::sin(angle);
  g->active = 1;
}

float dc_block(GranularOsc& s, std::size_t channel, float x) noexcept {
  for (std::size_t stage = 0; stage < 2; ++stage) {
    const float y = x - s.dc_in[stage][channel] + s.dc_coeff * s.dc_out[stage][channel];
    s.dc_in[stage][channel] = x;
    s.dc_out[stage][channel] = y;
    x = y;
  }
  return x;
}

float wrap_into(float x, float length) noexcept {
  if (x >= 0.0F && x < length) return x;
  x = std::fmod(x, length);
  if (x < 0.0F) x += length;
  return x >= length || std::isnan(x) ? 0.0F : x;
}

}  // namespace

float read_grain_source_sample(std::span<const float> samples, std::size_t length, float pos) noexcept {
  length = std::min(length, samples.size());
  if (length == 0) return 0.0F;
  if (std::isnan(pos)) pos = 0.0F;
  if (length < 8) {
    const float at = std::clamp(std::floor(pos), 0.0F, static_cast<float>(length - 1));
    return samples[static_cast<std::size_t>(at)];
  }
  const auto len = static_cast<float>(length);
  pos = wrap_into(pos, len);
  const std::size_t i = std::min(static_cast<std::size_t>(pos), length - 1);
  const float frac = pos - static_cast<float>(i);
  const std::size_t phase = std::min<std::size_t>(static_cast<std::size_t>(frac * 256.0F), 255);
  const float* taps = shared_tables().grain_kernel.data() + phase * 8;
  float y = 0.0F;
  if (i >= 3 && i + 4 < length) {
    const float* x = samples.data() + (i - 3);
    for (std::size_t k = 0; k < 8; ++k) y += taps[k] * x[k];
  } else {
    for (std::size_t k = 0; k < 8; ++k) y += taps[k] * samples[(i + length - 3 + k) % length];
  }
  return y;
}

float render_granular_sample(GranularOsc& s, float sample_rate) noexcept {
  if (!s.source || s.source->samples.empty()) {
    s.right_out = 0.0F;
    return 0.0F;
  }
  if (sample_rate != s.sample_rate) {
    s.sample_rate = sample_rate;
    s.dc_coeff = 1.0F - kTwoPi * 18.0F / sample_rate;
  }
  const GrainSource& src = *s.source;
  const float length = src.length_f;
  // 1. playhead
  if (s.scan != 0.0F) {
    s.playhead += s.scan;
    if (s.playhead < 0.0F || s.playhead >= length) s.playhead = wrap_into(s.playhead, length);
  }
  const float read = s.position * length + s.playhead;
  s.play_position = wrap_into(read, length);
  // 2. spawning
  float interval = s.density > 0.01F ? sample_rate / s.density : 10.0F * sample_rate;
  s.spawn_countdown -= 1.0F;
  if (s.spawn_countdown <= 0.0F) {
    spawn_grain(s, src, read, sample_rate);
    if (s.jitter > 0.0F) {
      s.rng = step_l(s.rng);
      interval *= 1.0F + s.jitter * (2.0F * unit(s.rng) - 1.0F) * 0.9F;
    }
    interval = std::max(interval, 4.0F);
    s.spawn_countdown = interval;
  }
  // 4. grains
  float left = 0.0F, right = 0.0F, weight = 0.0F;
  for (Grain& g : s.grains) {
    if (g.active == 0) continue;
    const float w = window_at(s.window, g.phase);
    const std::span<const float> lv = level_samples(src, g.level);
    const float scale = kLevelScale[std::min<std::uint64_t>(g.level, 8)];
    const float x = read_grain_source_sample(lv, lv.size(), g.pos * scale);
    const float xw = x * w * g.gain;
    left += xw * g.pan_left;
    right += xw * g.pan_right;
    weight += w * g.gain;
    g.pos += g.inc;
    g.phase += g.phase_inc;
    if (g.phase >= 1.0F) g.active = 0;
  }
  // 5. normalisation and DC blocking
  const float norm = std::max(weight, 1.0F);
  const float l = dc_block(s, 0, left / norm);
  const float r = dc_block(s, 1, right / norm);
  s.right_out = r * 1.4142135F;
  return l * 1.4142135F;
}

void set_grain_source(GranularOsc& s, std::shared_ptr<const GrainSource> source) noexcept {
  s.source = std::move(source);
  for (Grain& g : s.grains) g.active = 0;
  s.playhead = 0.0F;
  s.play_position = s.source ? s.source->length_f * s.position : 0.0F;
}

void set_granular_param(GranularOsc& s, std::string_view n, float x) noexcept {
  if (n == "scan") s.scan = std::isnan(x) ? 0.0F : std::clamp(x, -4.0F, 4.0F);
  else if (n == "spray") s.spray = c01(x);
  else if (n == "jitter") s.jitter = c01(x);
  else if (n == "reverse") s.reverse = c01(x);
  else if (n == "position") s.position = c01(x);
  else if (n == "pan_spread") s.pan_spread = c01(x);
  else if (n == "pitch_random") s.pitch_random = c01(x);
  else if (n == "level_random") s.level_random = c01(x);
  else if (n == "window") s.window = static_cast<std::uint8_t>(byte_of(x) < 5 ? byte_of(x) : 0);
  else if (n == "density") s.density = std::isnan(x) ? 0.5F : std::clamp(x, 0.5F, 100.0F);
  else if (n == "root_hz") s.root_hz = std::isnan(x) ? 8.0F : std::clamp(x, 8.0F, 8000.0F);
  else if (n == "grain_size") s.grain_size_ms = std::isnan(x) ? 10.0F : std::clamp(x, 10.0F, 500.0F);
  else if (n == "grain_limit") {
    const float t = std::isnan(x) ? 1.0F : std::trunc(std::clamp(x, 1.0F, 64.0F));
    const auto limit = static_cast<std::uint64_t>(t);
    if (limit < s.grain_limit) {
      for (std::size_t i = static_cast<std::size_t>(limit); i < kGrains; ++i) s.grains[i].active = 0;
    }
    s.grain_limit = limit;
  }
}

void reset_granular_for_note(GranularOsc& s) noexcept {
  for (Grain& g : s.grains) g.active = 0;
  s.spawn_countdown = 0.0F;
  s.playhead = 0.0F;
  s.play_position = 0.0F;
}

}  // namespace kv::synth
