// The granular oscillator: up to 64 windowed grains read from a shared grain
// source with an 8-point interpolated read, spawned at the density's rate
// around a scanning playhead, panned at constant power, normalised by their
// summed window and DC-blocked per channel. Fast grains read a halved copy
// of the source so that the interpolation never reaches far.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <numbers>

#include "synth/detail/dc_step.hpp"
#include "synth/detail/lanes.hpp"
#include "synth/osc/oscillator.hpp"
#include "synth/osc/param_values.hpp"

namespace kv::synth {

namespace {

constexpr float kGranularTwoPi = 2.0F * std::numbers::pi_v<float>;
// 2^-level for the source's halved copies (a grain's position counts samples
// of the full-length source).
constexpr std::array<float, 9> kLevelScale = {1.0F,         0.5F,          0.25F,          0.125F,         0.0625F,
                                              0.03125F,     0.015625F,     0.0078125F,     0.00390625F};

std::uint32_t step_l(std::uint32_t x) noexcept { return x * 1664525u + 1013904223u; }
std::uint32_t step_m(std::uint32_t x) noexcept { return x * 389569705u + 1196435762u; }
float unit(std::uint32_t x) noexcept { return static_cast<float>(x >> 8) * 0x1p-24F; }

// The window of kind W (0 Hann, 1 Gaussian, 2 triangle, 3 trapezoid,
// 4 rectangle) at a grain's phase; a template so that the grain loop picks
// its window once per block.
template <std::uint8_t W>
float window_at(float phase) noexcept {
  if constexpr (W == 1) return std::exp(-18.0F * (phase - 0.5F) * (phase - 0.5F));
  else if constexpr (W == 2) return 1.0F - std::fabs(2.0F * phase - 1.0F);
  else if constexpr (W == 3) return std::min({5.0F * phase, 5.0F * (1.0F - phase), 1.0F});
  else if constexpr (W == 4) return 1.0F;
  else return (1.0F - std::cos(kGranularTwoPi * phase)) / 2.0F;
}

#if defined(__SSE2__)
// Four samples of one grain side by side.
using detail::F4;
using detail::I4;
using detail::abs4;
using detail::load4;
using detail::splat4;
using detail::store4;

void transpose4(F4& a, F4& b, F4& c, F4& d) noexcept {
  __m128 r0 = a, r1 = b, r2 = c, r3 = d;
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  a = r0;
  b = r1;
  c = r2;
  d = r3;
}

// window_at lane by lane: the same operations (std::fabs clears the sign
// bit; std::min of a list keeps the first of equal values, NaN where the
// first is NaN); the Hann and Gaussian windows call their scalar form.
template <std::uint8_t W>
F4 window4(F4 p) noexcept {
  const F4 one = splat4(1.0F);
  if constexpr (W == 2) {
    const F4 d = splat4(2.0F) * p - one;
    return one - abs4(d);
  } else if constexpr (W == 3) {
    F4 m = splat4(5.0F) * p;
    const F4 b = splat4(5.0F) * (one - p);
    m = b < m ? b : m;
    return one < m ? one : m;
  } else if constexpr (W == 4) {
    return one;
  } else {
    F4 w;
    for (std::size_t l = 0; l < 4; ++l) w[l] = window_at<W>(p[l]);
    return w;
  }
}
#endif

// Samples of level `level` (0 the full-rate source, k its k-th halved copy;
// one beyond the last reads the full-rate samples).
std::span<const float> level_samples(const GrainSource& src, std::uint64_t level) noexcept {
  if (level == 0 || level > src.levels.size()) return src.samples;
  return src.levels[static_cast<std::size_t>(level - 1)];
}

// The slot of the new grain, or kGrains when every slot below the limit is
// taken (nothing spawns).
std::size_t spawn_grain(GranularOsc& s, const GrainSource& src, float read, float sample_rate) noexcept {
  const std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(s.grain_limit), kGrains));
  std::size_t slot = 0;
  while (slot < limit && s.grains[slot].active != 0) ++slot;
  if (slot == limit) return kGrains;
  Grain* g = &s.grains[slot];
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
  return slot;
}

float dc_block(GranularOsc& s, std::size_t channel, float x) noexcept {
  for (std::size_t stage = 0; stage < 2; ++stage) {
    x = detail::dc_block_step(s.dc_in[stage][channel], s.dc_out[stage][channel], x, s.dc_coeff);
  }
  return x;
}

float wrap_into(float x, float length) noexcept {
  if (x >= 0.0F && x < length) return x;
  x = std::fmod(x, length);
  if (x < 0.0F) x += length;
  return x >= length || std::isnan(x) ? 0.0F : x;
}

// The 8-point read of a source of at least 8 samples (`len` is `length` as
// a float) with the kernel's 256 phases. Positions lie in [0, len) after the
// wrap, so the whole parts convert through signed integers.
float read_taps(const float* samples, std::size_t length, float len, const float* kernel, float pos) noexcept {
  if (std::isnan(pos)) pos = 0.0F;
  pos = wrap_into(pos, len);
  const std::size_t i = std::min(static_cast<std::size_t>(static_cast<std::int64_t>(pos)), length - 1);
  const float frac = pos - static_cast<float>(i);
  const std::size_t phase = std::min<std::size_t>(static_cast<std::size_t>(static_cast<std::int32_t>(frac * 256.0F)), 255);
  const float* taps = kernel + phase * 8;
  float y = 0.0F;
  if (i >= 3 && i + 4 < length) {
    const float* x = samples + (i - 3);
    for (std::size_t k = 0; k < 8; ++k) y += taps[k] * x[k];
  } else {
    for (std::size_t k = 0; k < 8; ++k) y += taps[k] * samples[(i + length - 3 + k) % length];
  }
  return y;
}

// What a grain reads, taken once per block and at each spawn: its level's
// samples and the scale from full-rate positions to them. No initialisers:
// the block's table of 64 is filled only where grains sound.
struct GrainLevel {
  const float* samples;
  std::size_t size;
  float len;
  float scale;
};

GrainLevel grain_level(const GrainSource& src, std::uint64_t level) noexcept {
  const std::span<const float> lv = level_samples(src, level);
  return {lv.data(), lv.size(), static_cast<float>(lv.size()), kLevelScale[std::min<std::uint64_t>(level, 8)]};
}

// The per-sample steps ahead of the grains: the playhead, then a spawn when
// the countdown runs out (`before_spawn` runs just before the spawn looks
// for a free slot). The new grain's slot, or kGrains.
template <typename BeforeSpawn>
std::size_t step_playhead(GranularOsc& s, const GrainSource& src, float sample_rate,
                          BeforeSpawn before_spawn) noexcept {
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
  std::size_t slot = kGrains;
  if (s.spawn_countdown <= 0.0F) {
    before_spawn();
    slot = spawn_grain(s, src, read, sample_rate);
    if (s.jitter > 0.0F) {
      s.rng = step_l(s.rng);
      interval *= 1.0F + s.jitter * (2.0F * unit(s.rng) - 1.0F) * 0.9F;
    }
    interval = std::max(interval, 4.0F);
    s.spawn_countdown = interval;
  }
  return slot;
}

struct GrainShare {
  float left;
  float right;
  float weight;
};

// A sounding grain's share of one sample (its window and read at its phase
// and position), then its step; G is a Grain or a run's copy of one.
template <std::uint8_t W, typename G>
GrainShare grain_share(G& g, const GrainLevel& lv, const float* kernel) noexcept {
  const float w = window_at<W>(g.phase);
  const float pos = g.pos * lv.scale;
  const float x = lv.size >= 8 ? read_taps(lv.samples, lv.size, lv.len, kernel, pos)
                               : read_grain_source_sample(std::span(lv.samples, lv.size), lv.size, pos);
  const float xw = x * w * g.gain;
  const GrainShare share{xw * g.pan_left, xw * g.pan_right, w * g.gain};
  g.pos += g.inc;
  g.phase += g.phase_inc;
  return share;
}

// 5. normalisation and DC blocking of one sample's grain sums.
void finish_sample(GranularOsc& s, float left, float right, float weight, float* out, float* right_out) noexcept {
  const float norm = std::max(weight, 1.0F);
  const float l = dc_block(s, 0, left / norm);
  const float r = dc_block(s, 1, right / norm);
  s.right_out = r * 1.4142135F;
  *out = l * 1.4142135F;
  if (right_out != nullptr) *right_out = s.right_out;
}

// Sample by sample: the grains that sound are kept as a bit set, visited in
// slot order.
template <std::uint8_t W>
void render_grains_by_sample(GranularOsc& s, const float* hz, std::size_t n, float sample_rate, float* out,
                             float* right) noexcept {
  const GrainSource& src = *s.source;
  const float* kernel = shared_tables().grain_kernel.data();
  std::array<GrainLevel, kGrains> levels;
  std::uint64_t live = 0;
  for (std::size_t i = 0; i < kGrains; ++i) {
    if (s.grains[i].active == 0) continue;
    live |= std::uint64_t{1} << i;
    levels[i] = grain_level(src, s.grains[i].level);
  }
  for (std::size_t j = 0; j < n; ++j) {
    s.freq_hz = hz[j];
    const std::size_t slot = step_playhead(s, src, sample_rate, [] {});
    if (slot < kGrains) {
      live |= std::uint64_t{1} << slot;
      levels[slot] = grain_level(src, s.grains[slot].level);
    }
    // 4. grains
    float left = 0.0F, r = 0.0F, weight = 0.0F;
    for (std::uint64_t m = live; m != 0; m &= m - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(m));
      Grain& g = s.grains[i];
      const GrainShare share = grain_share<W>(g, levels[i], kernel);
      left += share.left;
      r += share.right;
      weight += share.weight;
      if (g.phase >= 1.0F) {
        g.active = 0;
        live &= ~(std::uint64_t{1} << i);
      }
    }
    finish_sample(s, left, r, weight, out + j, right != nullptr ? right + j : nullptr);
  }
}

// Grain by grain over spans of up to 64 samples. A first pass runs the
// playhead and the spawns sample by sample and notes each grain's run (the
// samples it sounds in: a grain ends at the sample whose step takes its
// phase to 1, and a slot is free for spawns after that); a second adds the
// runs slot by slot into per-sample sums, so that every sample still adds
// its grains in slot order; a third finishes the samples.
constexpr std::size_t kGrainSpan = 64;

// No initialisers: the span's table is filled only as runs open.
struct GrainRun {
  // The grain as its run starts.
  float pos;
  float inc;
  float phase;
  float phase_inc;
  float gain;
  float pan_left;
  float pan_right;
  GrainLevel lv;
  std::int16_t next;  // the slot's next run, or -1
  std::uint8_t first;
  std::uint8_t last;
  std::uint8_t ends;  // stops at `last` (else it sounds on past the span)
};

// One run's shares added into the span's sums over samples first..last.
// Four samples at a time where the four reads are the plain interior ones
// (no wrap, no NaN, all eight taps inside the source): positions and phases
// step one after the other as before, then each lane does one sample's
// arithmetic in its order (the taps transposed so that lane l sums sample
// l's eight products in turn).
template <std::uint8_t W>
void add_run(GrainRun& g, std::size_t first, std::size_t last, const float* kernel, float* left, float* right,
             float* weight) noexcept {
  std::size_t j = first;
#if defined(__SSE2__)
  const GrainLevel& lv = g.lv;
  if (lv.size >= 8 && lv.size < (std::size_t{1} << 24)) {
    const F4 zero = splat4(0.0F);
    const F4 len = splat4(lv.len);
    const auto top = static_cast<std::int32_t>(lv.size - 1);
    const auto below = static_cast<std::int32_t>(lv.size - 4);
    for (; j + 4 <= last + 1; j += 4) {
      F4 phase, pos;
      float p = g.phase, q = g.pos;
      for (std::size_t l = 0; l < 4; ++l) {
        phase[l] = p;
        pos[l] = q;
        p += g.phase_inc;
        q += g.inc;
      }
      pos *= splat4(lv.scale);
      pos = pos == pos ? pos : zero;
      I4 i = reinterpret_cast<I4>(_mm_cvttps_epi32(pos));
      i = i < top ? i : I4{top, top, top, top};
      const F4 frac = pos - __builtin_convertvector(i, F4);
      I4 k = reinterpret_cast<I4>(_mm_cvttps_epi32(frac * splat4(256.0F)));
      k = k < 255 ? k : I4{255, 255, 255, 255};
      const I4 plain = (pos >= zero) & (pos < len) & (i >= 3) & (i < below);
      if (_mm_movemask_ps(reinterpret_cast<F4>(plain)) != 0xF) {
        for (std::size_t l = 0; l < 4; ++l) {
          const GrainShare share = grain_share<W>(g, lv, kernel);
          left[j + l] += share.left;
          right[j + l] += share.right;
          weight[j + l] += share.weight;
        }
        continue;
      }
      std::array<const float*, 4> rows, at;
      for (std::size_t l = 0; l < 4; ++l) {
        rows[l] = kernel + static_cast<std::size_t>(k[l]) * 8;
        at[l] = lv.samples + static_cast<std::size_t>(i[l]) - 3;
      }
      // Taps 0..3, then 4..7 (half the vectors live at a time).
      F4 y = zero;
      for (std::size_t half = 0; half < 8; half += 4) {
        F4 t0 = load4(rows[0] + half), t1 = load4(rows[1] + half), t2 = load4(rows[2] + half),
           t3 = load4(rows[3] + half);
        F4 x0 = load4(at[0] + half), x1 = load4(at[1] + half), x2 = load4(at[2] + half), x3 = load4(at[3] + half);
        transpose4(t0, t1, t2, t3);
        transpose4(x0, x1, x2, x3);
        y += t0 * x0;
        y += t1 * x1;
        y += t2 * x2;
        y += t3 * x3;
      }
      const F4 w = window4<W>(phase);
      const F4 gain = splat4(g.gain);
      const F4 xw = y * w * gain;
      store4(left + j, load4(left + j) + xw * splat4(g.pan_left));
      store4(right + j, load4(right + j) + xw * splat4(g.pan_right));
      store4(weight + j, load4(weight + j) + w * gain);
      g.phase = p;
      g.pos = q;
    }
  }
#endif
  for (; j <= last; ++j) {
    const GrainShare share = grain_share<W>(g, g.lv, kernel);
    left[j] += share.left;
    right[j] += share.right;
    weight[j] += share.weight;
  }
}

template <std::uint8_t W>
void render_grain_span(GranularOsc& s, const float* hz, std::size_t n, float sample_rate, float* out,
                       float* right) noexcept {
  const GrainSource& src = *s.source;
  const float* kernel = shared_tables().grain_kernel.data();
  // Every slot may open a run at the start and each sample spawns once at most.
  std::array<GrainRun, kGrains + kGrainSpan> runs;
  std::array<std::int16_t, kGrains> head;
  std::array<std::int16_t, kGrains> tail;
  std::array<std::size_t, kGrains> last_sample;  // kGrainSpan: sounds on past the span
  head.fill(-1);
  std::uint64_t open = 0;
  std::size_t count = 0;
  const auto open_run = [&](std::size_t slot, std::size_t first) {
    GrainRun& r = runs[count];
    const Grain& g = s.grains[slot];
    r.pos = g.pos;
    r.inc = g.inc;
    r.phase = g.phase;
    r.phase_inc = g.phase_inc;
    r.gain = g.gain;
    r.pan_left = g.pan_left;
    r.pan_right = g.pan_right;
    r.lv = grain_level(src, g.level);
    r.next = -1;
    r.first = static_cast<std::uint8_t>(first);
    r.last = static_cast<std::uint8_t>(n - 1);
    r.ends = 0;
    float phase = r.phase;
    for (std::size_t j = first; j < n; ++j) {
      phase += r.phase_inc;
      if (phase >= 1.0F) {
        r.last = static_cast<std::uint8_t>(j);
        r.ends = 1;
        break;
      }
    }
    const auto index = static_cast<std::int16_t>(count++);
    if (head[slot] < 0) head[slot] = index;
    else runs[static_cast<std::size_t>(tail[slot])].next = index;
    tail[slot] = index;
    last_sample[slot] = r.ends != 0 ? r.last : kGrainSpan;
    open |= std::uint64_t{1} << slot;
  };
  for (std::size_t i = 0; i < kGrains; ++i) {
    if (s.grains[i].active != 0) open_run(i, 0);
  }
  for (std::size_t j = 0; j < n; ++j) {
    s.freq_hz = hz[j];
    const std::size_t slot = step_playhead(s, src, sample_rate, [&] {
      // Grains that ended before this sample free their slots.
      for (std::uint64_t m = open; m != 0; m &= m - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(m));
        if (last_sample[i] < j) {
          s.grains[i].active = 0;
          open &= ~(std::uint64_t{1} << i);
        }
      }
    });
    if (slot < kGrains) open_run(slot, j);
  }
  std::array<float, kGrainSpan> left{}, r{}, weight{};
  for (std::size_t slot = 0; slot < kGrains; ++slot) {
    for (std::int16_t k = head[slot]; k >= 0; k = runs[static_cast<std::size_t>(k)].next) {
      GrainRun& run = runs[static_cast<std::size_t>(k)];
      add_run<W>(run, run.first, run.last, kernel, left.data(), r.data(), weight.data());
      if (run.next < 0) {
        // The slot's last run leaves its grain where it stopped (the other
        // fields are that grain's already).
        Grain& g = s.grains[slot];
        g.pos = run.pos;
        g.phase = run.phase;
        g.active = run.ends != 0 ? 0 : 1;
      }
    }
  }
  for (std::size_t j = 0; j < n; ++j) finish_sample(s, left[j], r[j], weight[j], out + j, right != nullptr ? right + j : nullptr);
}

template <std::uint8_t W>
void render_grains(GranularOsc& s, const float* hz, std::size_t n, float sample_rate, float* out,
                   float* right) noexcept {
  // The runs pay off over a few samples; one sample at a time goes straight.
  if (n < 8) {
    render_grains_by_sample<W>(s, hz, n, sample_rate, out, right);
    return;
  }
  for (std::size_t j = 0; j < n; j += kGrainSpan) {
    const std::size_t m = std::min(kGrainSpan, n - j);
    render_grain_span<W>(s, hz + j, m, sample_rate, out + j, right != nullptr ? right + j : nullptr);
  }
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
  return read_taps(samples.data(), length, static_cast<float>(length), shared_tables().grain_kernel.data(), pos);
}

void render_granular_block(GranularOsc& s, const float* hz, std::size_t n, float sample_rate, float* out,
                           float* right) noexcept {
  if (!s.source || s.source->samples.empty()) {
    if (n > 0) s.freq_hz = hz[n - 1];
    s.right_out = 0.0F;
    std::fill_n(out, n, 0.0F);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
  if (n == 0) return;
  if (sample_rate != s.sample_rate) {
    s.sample_rate = sample_rate;
    s.dc_coeff = 1.0F - kGranularTwoPi * 18.0F / sample_rate;
  }
  switch (s.window) {
    case 1: render_grains<1>(s, hz, n, sample_rate, out, right); break;
    case 2: render_grains<2>(s, hz, n, sample_rate, out, right); break;
    case 3: render_grains<3>(s, hz, n, sample_rate, out, right); break;
    case 4: render_grains<4>(s, hz, n, sample_rate, out, right); break;
    default: render_grains<0>(s, hz, n, sample_rate, out, right); break;
  }
}

float render_granular_sample(GranularOsc& s, float sample_rate) noexcept {
  const float hz = s.freq_hz;
  float out = 0.0F;
  render_granular_block(s, &hz, 1, sample_rate, &out, nullptr);
  return out;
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
