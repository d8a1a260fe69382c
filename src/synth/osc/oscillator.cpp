#include "synth/osc/oscillator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "synth/detail/lanes.hpp"
#include "synth/osc/param_values.hpp"
#include "synth/physical/physical_osc.hpp"

namespace kv::synth {

namespace {

using detail::F4;
using detail::I4;
using detail::splat4;
#if defined(__SSE2__)
using detail::abs4;
using detail::floor_small4;
using detail::fracf4;
using detail::trunc4;
#endif

constexpr float kOscillatorTwoPi = 2.0F * std::numbers::pi_v<float>;

float wrap01(float p) noexcept {
  // A phase moves by less than a cycle per step, so the floor is mostly 0 or
  // 1; both subtractions are exact there, as the floor's is. Zero, negative
  // and far values take the floor (it turns −0 into +0).
  if (p > 0.0F && p < 2.0F) p = p >= 1.0F ? p - 1.0F : p;
  else p -= std::floor(p);
  return p >= 1.0F ? 0.0F : p;
}
float bipolar24(std::uint32_t x) noexcept { return static_cast<float>(x >> 8) * 0x1p-24F * 2.0F - 1.0F; }
float bipolar23(std::uint32_t x) noexcept { return static_cast<float>(x >> 9) * 0x1p-23F - 1.0F; }
float centred16(std::uint32_t x) noexcept { return static_cast<float>(x >> 16) * 0x1p-16F - 0.5F; }
float uni32(std::uint32_t x) noexcept { return static_cast<float>(x) * 0x1p-32F; }

// ---- oversampling --------------------------------------------------------

void os_push(OversampleRing& r, float x) noexcept {
  r.index = (r.index + 1) % 32;
  r.ring[r.index] = x;
}
float os_decimate(const OversampleRing& r) noexcept {
  constexpr const std::array<float, 7>& c = kHalfBandTaps;
  // index + off + 64 is never negative here, so the mask is the modulo.
  const auto at = [&](std::int64_t off) { return r.ring[static_cast<std::size_t>(static_cast<std::int64_t>(r.index) + off + 64) & 31u]; };
  float y = 0.5F * at(-15);
  for (std::size_t i = 0; i < 7; ++i) {
    const std::int64_t k = static_cast<std::int64_t>(2 * i + 1);
    y += c[i] * (at(-15 - k) + at(-15 + k));
  }
  return y;
}

// The longest run os_push_decimate_block takes.
constexpr std::size_t kOsRunMax = 64;

// n ≤ kOsRunMax outputs of os_push(x[2j]), os_push(x[2j + 1]), os_decimate.
// Besides the centre only every second sample meets a tap, so the ring's
// history and x split into the pairs' first and second samples: output j
// takes the first sample of pair j − 7 at the centre and the second samples
// of pairs j − 8 − i and j − 7 + i at tap i, summed in os_decimate's order,
// four outputs side by side. Inline in each caller, whose run it ends.
[[gnu::always_inline]] inline void os_push_decimate_block(OversampleRing& r, const float* x, std::size_t n,
                                                          float* out) noexcept {
  constexpr const std::array<float, 7>& c = kHalfBandTaps;
  const std::size_t idx = static_cast<std::size_t>(r.index % 32);
  // first[7 + j] and second[14 + j] are pair j's samples; pair −m's lie 2m − 1
  // and 2m − 2 places behind the ring's last write.
  std::array<float, 7 + kOsRunMax> first;
  std::array<float, 14 + kOsRunMax> second;
  for (std::size_t m = 1; m <= 14; ++m) second[14 - m] = r.ring[(idx + 64 - 2 * (m - 1)) & 31u];
  for (std::size_t m = 1; m <= 7; ++m) first[7 - m] = r.ring[(idx + 64 - 2 * m + 1) & 31u];
  for (std::size_t j = 0; j < n; ++j) {
    first[7 + j] = x[2 * j];
    second[14 + j] = x[2 * j + 1];
  }
  const float* a = first.data();
  const float* b = second.data();
  detail::for_lanes(
      n,
      [&](std::size_t j) {
        F4 y = splat4(0.5F) * detail::load4(a + j);
#pragma GCC unroll 7
        for (std::size_t i = 0; i < 7; ++i) {
          y += splat4(c[i]) * (detail::load4(b + 6 - i + j) + detail::load4(b + 7 + i + j));
        }
        detail::store4(out + j, y);
      },
      [&](std::size_t j) {
        float y = 0.5F * a[j];
        for (std::size_t i = 0; i < 7; ++i) y += c[i] * (b[6 - i + j] + b[7 + i + j]);
        out[j] = y;
      });
  const std::size_t total = 2 * n;
  for (std::size_t t = total > 32 ? total - 32 : 0; t < total; ++t) r.ring[(idx + 1 + t) & 31u] = x[t];
  r.index = (idx + total) % 32;
}

// ---- wavetable -----------------------------------------------------------

float read_level(const std::vector<float>& lv, float p) noexcept {
  if (lv.empty()) return 0.0F;
  if (p < 0.0F || p >= 1.0F) p = fracf(p);
  const float pos = p * static_cast<float>(lv.size());
  auto i = static_cast<std::size_t>(pos);
  if (i >= lv.size()) i = lv.size() - 1;
  const float f = pos - static_cast<float>(i);
  const float a = lv[i];
  // A compare instead of a modulo: this read runs four times per oversampled sample.
  const float b = lv[i + 1 == lv.size() ? 0 : i + 1];
  return a + (b - a) * f;
}

const std::vector<float>* frame_level(const WavetableFrame& fr, std::size_t level) noexcept {
  if (fr.levels.empty()) return nullptr;
  return &fr.levels[std::min(level, fr.levels.size() - 1)];
}

float read_frame(const WavetableFrame& fr, std::size_t level, float p) noexcept {
  const std::vector<float>* lv = frame_level(fr, level);
  return lv != nullptr ? read_level(*lv, p) : 0.0F;
}

// Neighbouring frames read at one phase, crossfaded by f. Levels of one
// length share the index arithmetic; the values are those of two reads.
float read_frame_pair(const WavetableFrame& fa, const WavetableFrame& fb, std::size_t level, float p,
                      float f) noexcept {
  const std::vector<float>* la = frame_level(fa, level);
  const std::vector<float>* lb = frame_level(fb, level);
  if (la == nullptr || lb == nullptr || la->empty() || la->size() != lb->size()) {
    const float a = la != nullptr ? read_level(*la, p) : 0.0F;
    const float b = lb != nullptr ? read_level(*lb, p) : 0.0F;
    return a + (b - a) * f;
  }
  const std::size_t n = la->size();
  if (p < 0.0F || p >= 1.0F) p = fracf(p);
  const float pos = p * static_cast<float>(n);
  auto i = static_cast<std::size_t>(pos);
  if (i >= n) i = n - 1;
  const float t = pos - static_cast<float>(i);
  const std::size_t j = i + 1 == n ? 0 : i + 1;
  const float a0 = (*la)[i], a1 = (*la)[j];
  const float b0 = (*lb)[i], b1 = (*lb)[j];
  const float a = a0 + (a1 - a0) * t;
  const float b = b0 + (b1 - b0) * t;
  return a + (b - a) * f;
}

// The read phase after warp, asymmetry and bend (each where switched on).
inline float shaped_phase(const WavetableOsc& w, float p, bool warp, bool asym, bool bend) noexcept {
  if (warp) p = fracf((w.warp * 3.0F + 1.0F) * p);
  if (asym) p = (w.asym_k + 1.0F) * p / (w.asym_k * p + 1.0F);
  if (bend) {
    float g = 2.0F * p - 1.0F;
    g = std::clamp(g + w.bend * g * (1.0F - g * g), -1.0F, 1.0F);
    p = g / 2.0F + 0.5F;
  }
  return p;
}

// The band-limit level for a top frequency. It only changes with the
// frequency; the logarithm is kept for the last argument rather than taken
// every sample.
inline void update_band_level(float x, float& key, std::size_t& level) noexcept {
  if (!(x == key)) {
    key = x;
    level = 0;
    if (x >= 1.0F) level = static_cast<std::size_t>(std::floor(std::log2(x))) + 1;
  }
}
inline std::size_t band_level(WavetableOsc& w, float top_freq) noexcept {
  update_band_level(top_freq * 2048.0F, w.level_key, w.level);
  return w.level;
}

float wavetable_sample(WavetableOsc& w, float sample_rate, float top_freq) noexcept {
  const float p = shaped_phase(w, w.phase, w.warp > 0.001F, std::fabs(w.asym) > 0.001F, std::fabs(w.bend) > 0.001F);
  const std::size_t level = band_level(w, top_freq);
  float out = 0.0F;
  if (w.table && !w.table->frames.empty()) {
    const auto& frames = w.table->frames;
    const std::size_t n = frames.size();
    if (n == 1) {
      out = read_frame(frames[0], level, p);
    } else {
      const float v = c01(w.smoothed_position) * static_cast<float>(n - 1);
      const std::size_t i = std::min(static_cast<std::size_t>(std::floor(v)), n - 2);
      const float f = v - static_cast<float>(i);
      out = read_frame_pair(frames[i], frames[i + 1], level, p, f);
    }
  }
  if (!(w.freq_hz == w.step_hz && sample_rate == w.step_rate)) {
    w.step_hz = w.freq_hz;
    w.step_rate = sample_rate;
    w.step = std::clamp(w.freq_hz / sample_rate, 0.0F, 0.5F);
  }
  w.phase = wrap01(w.phase + w.step);
  return out;
}

// The morph coefficient, kept for its setting and rate.
inline void update_morph(WavetableOsc& w, float sample_rate) noexcept {
  if (!(w.morph_smooth == w.morph_key && sample_rate == w.morph_rate)) {
    w.morph_key = w.morph_smooth;
    w.morph_rate = sample_rate;
    w.morph_k = w.morph_smooth > 0.001F ? 1.0F / (w.morph_smooth * 0.1F * sample_rate + 1.0F) : 1.0F;
  }
}

inline void advance_scan(WavetableOsc& w, float sample_rate) noexcept {
  const float step = w.scan_rate / sample_rate;
  float target = w.frame_position;
  switch (w.scan_mode) {
    case 1:
      if (w.one_shot != 0) {
        w.scan_phase += step;
        if (w.scan_phase >= 1.0F) {
          w.scan_phase = 1.0F;
          w.one_shot = 0;
        }
      }
      target = std::min(w.scan_phase + w.frame_position, 1.0F);
      break;
    case 2:
      w.scan_phase = fracf(w.scan_phase + step);
      target = std::min(w.scan_phase + w.frame_position, 1.0F);
      break;
    case 3:
      w.scan_phase += w.direction * step;
      if (w.scan_phase > 1.0F) {
        w.scan_phase = 2.0F - w.scan_phase;
        w.direction = -1.0F;
      } else if (w.scan_phase <= 0.0F) {
        w.scan_phase = -w.scan_phase;
        w.direction = 1.0F;
      }
      target = std::min(w.scan_phase + w.frame_position, 1.0F);
      break;
    default: break;
  }
  update_morph(w, sample_rate);
  w.smoothed_position += (target - w.smoothed_position) * w.morph_k;
}

float render_wavetable(WavetableOsc& w, float sample_rate) noexcept {
  advance_scan(w, sample_rate);
  const float s = std::min(0.5F, std::clamp(w.freq_hz / sample_rate, 0.0F, 0.5F) * w.warp_factor);
  if (w.warp_factor <= 1.001F) return wavetable_sample(w, sample_rate, s);
  os_push(w.os, wavetable_sample(w, 2.0F * sample_rate, s));
  os_push(w.os, wavetable_sample(w, 2.0F * sample_rate, s));
  return os_decimate(w.os);
}

#if defined(__SSE2__)
// shaped_phase lane by lane.
F4 shaped_phase4(const WavetableOsc& w, F4 p, bool warp, bool asym, bool bend) noexcept {
  if (warp) p = fracf4(splat4(w.warp * 3.0F + 1.0F) * p);
  if (asym) p = splat4(w.asym_k + 1.0F) * p / (splat4(w.asym_k) * p + splat4(1.0F));
  if (bend) {
    F4 g = splat4(2.0F) * p - splat4(1.0F);
    g = g + splat4(w.bend) * g * (splat4(1.0F) - g * g);
    g = g < splat4(-1.0F) ? splat4(-1.0F) : (splat4(1.0F) < g ? splat4(1.0F) : g);
    p = g / splat4(2.0F) + splat4(0.5F);
  }
  return p;
}
#endif

// The rows the block reads for frame pair i at a band level (a single-frame
// set reads its one row as both); `general` when they are missing or of
// unequal length (the per-frame reads then).
struct WavetableRows {
  std::size_t frame = SIZE_MAX;
  std::size_t level = SIZE_MAX;
  const float* a = nullptr;
  const float* b = nullptr;
  std::size_t len = 0;
  bool general = true;
};

void find_rows(WavetableRows& r, const WavetableSet& set, std::size_t i, std::size_t level) noexcept {
  if (i == r.frame && level == r.level) return;
  r.frame = i;
  r.level = level;
  const std::vector<float>* la = frame_level(set.frames[i], level);
  const std::vector<float>* lb = set.frames.size() > 1 ? frame_level(set.frames[i + 1], level) : la;
  r.general = la == nullptr || lb == nullptr || la->empty() || la->size() != lb->size();
  if (!r.general) {
    r.a = la->data();
    r.b = lb->data();
    r.len = la->size();
  }
}

// The top frequency of the band limit for a frequency (before the
// oversampling's halving of the step).
inline float top_frequency(float freq_hz, float sample_rate, float warp_factor) noexcept {
  return std::min(0.5F, std::clamp(freq_hz / sample_rate, 0.0F, 0.5F) * warp_factor);
}

inline bool oversampled(const WavetableOsc& w) noexcept { return !(w.warp_factor <= 1.001F); }

// One run of up to kOsRunMax output samples between the running state and
// the reads: every read's phase, and per output sample the crossfade, band
// level and frame pair of its reads.
struct WavetableRun {
  std::array<float, 2 * kOsRunMax> phase;
  std::array<float, kOsRunMax> mix;
  std::array<std::size_t, kOsRunMax> level;
  std::array<std::size_t, kOsRunMax> pair;
  bool uniform = true;  // one band level and frame pair for the whole run
};

// What one oscillator's block keeps from run to run: its rows, and the top
// frequency and frame pair with the values they were taken for.
struct WavetableBlockKeys {
  WavetableRows rows;
  float top_key = -1.0F;
  float top = 0.0F;
  float position_key = std::numeric_limits<float>::quiet_NaN();
  std::size_t i = 0;
  float f = 0.0F;
};

// The running state over m output samples, sample by sample (frequency,
// scan, band level, frame pair and phase, the same steps in the same order
// as the sample-by-sample render).
void step_wavetable_run(WavetableOsc& w, WavetableBlockKeys& k, const float* hz, std::size_t m, float sample_rate,
                        WavetableRun& run) noexcept {
  const std::size_t frames = w.table ? w.table->frames.size() : 0;
  const bool oversample = oversampled(w);
  const float rate = oversample ? 2.0F * sample_rate : sample_rate;
  run.uniform = true;
  for (std::size_t j = 0; j < m; ++j) {
    w.freq_hz = std::max(hz[j], 0.0F);
    advance_scan(w, sample_rate);
    if (!(w.freq_hz == k.top_key)) {
      k.top_key = w.freq_hz;
      k.top = top_frequency(w.freq_hz, sample_rate, w.warp_factor);
    }
    run.level[j] = band_level(w, k.top);
    // The position moves once per output sample at most and mostly not at all.
    if (frames > 1 && !(w.smoothed_position == k.position_key)) {
      k.position_key = w.smoothed_position;
      const float v = c01(w.smoothed_position) * static_cast<float>(frames - 1);
      // v is never negative or NaN, so truncation is its floor.
      k.i = std::min(static_cast<std::size_t>(v), frames - 2);
      k.f = v - static_cast<float>(k.i);
    }
    run.pair[j] = k.i;
    run.mix[j] = k.f;
    run.uniform = run.uniform && run.level[j] == run.level[0] && k.i == run.pair[0];
    // The step is kept for its frequency and rate, which stay put between
    // an output sample's reads.
    if (!(w.freq_hz == w.step_hz && rate == w.step_rate)) {
      w.step_hz = w.freq_hz;
      w.step_rate = rate;
      w.step = std::clamp(w.freq_hz / rate, 0.0F, 0.5F);
    }
    if (oversample) {
      run.phase[2 * j] = w.phase;
      w.phase = wrap01(w.phase + w.step);
      run.phase[2 * j + 1] = w.phase;
      w.phase = wrap01(w.phase + w.step);
    } else {
      run.phase[j] = w.phase;
      w.phase = wrap01(w.phase + w.step);
    }
  }
}

// A run's shaped phases and table reads, four at a time where neighbouring
// reads share their rows, then the decimator over the run.
void read_wavetable_run(WavetableOsc& w, WavetableRows& rows, const WavetableRun& run, std::size_t m,
                        float* out) noexcept {
  const WavetableSet* set = w.table.get();
  const std::size_t frames = set != nullptr ? set->frames.size() : 0;
  const bool warp = w.warp > 0.001F;
  const bool asym = std::fabs(w.asym) > 0.001F;
  const bool bend = std::fabs(w.bend) > 0.001F;
  const bool oversample = oversampled(w);
  const std::size_t per = oversample ? 2 : 1;
  const std::size_t reads = per * m;
  // One read at shaped phase p of frame pair fi (crossfade ff) at a level.
  const auto read_one = [&](float p, std::size_t level, std::size_t fi, float ff) noexcept -> float {
    if (frames == 1) return read_frame(set->frames[0], level, p);
    if (frames == 0) return 0.0F;
    find_rows(rows, *set, fi, level);
    if (rows.general) return read_frame_pair(set->frames[fi], set->frames[fi + 1], level, p, ff);
    if (p < 0.0F || p >= 1.0F) p = fracf(p);
    const std::size_t len = rows.len;
    const float pos = p * static_cast<float>(len);
    auto k = static_cast<std::size_t>(pos);
    if (k >= len) k = len - 1;
    const float t = pos - static_cast<float>(k);
    const std::size_t k1 = k + 1 == len ? 0 : k + 1;
    const float a = rows.a[k] + (rows.a[k1] - rows.a[k]) * t;
    const float b = rows.b[k] + (rows.b[k1] - rows.b[k]) * t;
    return a + (b - a) * ff;
  };
  std::array<float, 2 * kOsRunMax> read;
  const auto& phase = run.phase;
  const auto& level = run.level;
  const auto& pair = run.pair;
  const auto& mix = run.mix;
  const bool uniform = run.uniform;
  const auto one = [&](std::size_t q) {
    const std::size_t j = q / per;
    read[q] = read_one(shaped_phase(w, phase[q], warp, asym, bend), level[j], pair[j], mix[j]);
  };
#if defined(__SSE2__)
  if (uniform && frames > 0) find_rows(rows, *set, pair[0], level[0]);
  const auto four = [&](std::size_t q) {
    F4 p = shaped_phase4(w, detail::load4(phase.data() + q), warp, asym, bend);
    const auto inside = (p >= splat4(0.0F)) & (p < splat4(1.0F));
    if (!detail::all4(inside)) p = (p < splat4(0.0F)) | (p >= splat4(1.0F)) ? fracf4(p) : p;
    // Four reads of one row set with phases in [0, 1) side by side; any
    // other group one read at a time.
    const std::size_t j = q / per;
    const std::size_t j3 = (q + 3) / per;
    bool shared = frames > 0;
    if (!uniform) {
      for (std::size_t k = j + 1; k <= j3 && shared; ++k) shared = level[k] == level[j] && pair[k] == pair[j];
      if (shared) find_rows(rows, *set, pair[j], level[j]);
    }
    if (!shared || rows.general || !detail::all4((p >= splat4(0.0F)) & (p < splat4(1.0F)))) {
      for (std::size_t l = 0; l < 4; ++l) one(q + l);
      return;
    }
    const F4 pos = p * splat4(static_cast<float>(rows.len));
    const auto last = static_cast<std::int32_t>(rows.len - 1);
    I4 k = detail::int_part4_bits(pos);
    k = k > last ? I4{last, last, last, last} : k;
    const I4 k1 = k == last ? I4{} : k + 1;
    const F4 t = pos - detail::to_float4(k);
    const float* ra = rows.a;
    const float* rb = rows.b;
    const F4 a0{ra[k[0]], ra[k[1]], ra[k[2]], ra[k[3]]};
    const F4 a1{ra[k1[0]], ra[k1[1]], ra[k1[2]], ra[k1[3]]};
    const F4 a = a0 + (a1 - a0) * t;
    if (frames == 1) {
      detail::store4(read.data() + q, a);
      return;
    }
    const F4 b0{rb[k[0]], rb[k[1]], rb[k[2]], rb[k[3]]};
    const F4 b1{rb[k1[0]], rb[k1[1]], rb[k1[2]], rb[k1[3]]};
    const F4 b = b0 + (b1 - b0) * t;
    const F4 ff = oversample ? F4{mix[j], mix[j], mix[j + 1], mix[j + 1]} : detail::load4(mix.data() + j);
    detail::store4(read.data() + q, a + (b - a) * ff);
  };
  detail::for_lanes(reads, four, one);
#else
  for (std::size_t q = 0; q < reads; ++q) one(q);
#endif
  if (oversample) os_push_decimate_block(w.os, read.data(), m, out);
  else std::copy_n(read.data(), m, out);
}

// The block form of render_wavetable, in runs of up to kOsRunMax output
// samples: the running state sample by sample, then the reads and the
// decimator over the run. Every value is the one the sample-by-sample render
// computes.
void render_wavetable_block(WavetableOsc& w, const float* hz, std::size_t count, float sample_rate,
                            float* out) noexcept {
  WavetableBlockKeys keys;
  WavetableRun run;
  for (std::size_t start = 0; start < count; start += kOsRunMax) {
    const std::size_t m = std::min(kOsRunMax, count - start);
    step_wavetable_run(w, keys, hz + start, m, sample_rate, run);
    read_wavetable_run(w, keys.rows, run, m, out + start);
  }
}

void update_warp(WavetableOsc& w) noexcept {
  float g = w.warp * 3.0F + 1.0F;
  if (std::fabs(w.asym) > 0.001F) g *= std::pow(4.0F, std::fabs(w.asym));
  if (std::fabs(w.bend) > 0.001F) g *= std::max(std::fabs(w.bend + 1.0F), std::fabs(1.0F - 2.0F * w.bend));
  w.warp_factor = g;
}

void set_wavetable(WavetableOsc& w, std::string_view n, float x) noexcept {
  if (n == "asym") {
    w.asym = std::isnan(x) ? 0.0F : std::clamp(x, -1.0F, 1.0F);
    w.asym_k = std::pow(4.0F, w.asym) - 1.0F;
    update_warp(w);
  } else if (n == "bend") {
    w.bend = std::isnan(x) ? 0.0F : std::clamp(x, -1.0F, 1.0F);
    update_warp(w);
  } else if (n == "warp") {
    w.warp = c01(x);
    update_warp(w);
  } else if (n == "frame" || n == "frame_position") {
    w.frame_position = c01(x);
  } else if (n == "morph" || n == "morph_smooth") {
    w.morph_smooth = c01(x);
  } else if (n == "preset") {
    const auto k = static_cast<std::uint8_t>(std::min<std::uint32_t>(byte_of(x), 4));
    if (k != w.preset) {
      // The shared cache holds every factory set, so releasing the old
      // reference here never frees it (an imported set is kept by its
      // engine's sample slot).
      w.table = shared_tables().factory[k];
      w.preset = k;
    }
  } else if (n == "scan_mode") {
    w.scan_mode = static_cast<std::uint8_t>(std::min<std::uint32_t>(byte_of(x), 3));
  } else if (n == "scan_time" || n == "oneshot_rate") {
    w.scan_rate = 1.0F / (std::isnan(x) ? 0.1F : std::clamp(x, 0.1F, 10.0F));
  } else if (n == "start_phase") {
    w.start_phase = fracf(x);
  }
}

// ---- analog --------------------------------------------------------------

float pulse_value(float v, float w, float dt) noexcept {
  float y = (v < w ? 1.0F : -1.0F) + poly_blep(v, dt);
  float u = v - w;
  if (u < 0.0F) u += 1.0F;
  return y - poly_blep(u, dt);
}

float render_analog(AnalogOsc& a, float sr) noexcept {
  float factor = 1.0F;
  if (a.drift >= 0.001F) {
    a.drift_walk = std::clamp((a.drift * bipolar24(lcg_next(a.drift_rng)) * 5e-4F + a.drift_walk) * 0.9995F, -0.03F, 0.03F);
    factor = 1.0F + a.drift_walk;
  }
  const float dt = std::clamp(factor * a.freq_hz * (a.sync != 0 ? a.sync_ratio : 1.0F) / sr, 0.0F, 0.5F);
  const float v = a.phase;
  float y = 0.0F;
  switch (a.waveform) {
    case 0: y = std::sin(kOscillatorTwoPi * v); break;
    case 1: {
      const float sq = pulse_value(v, 0.5F, dt);
      a.tri_state = (1.0F - dt / 2.0F) * (sq * 4.0F * dt + a.tri_state);
      y = std::clamp(a.tri_state, -1.0F, 1.0F);
      break;
    }
    case 2: y = 2.0F * v - 1.0F - poly_blep(v, dt); break;
    case 3: y = pulse_value(v, std::clamp(a.pulse_width + a.pwm_offset, 0.05F, 0.95F), dt); break;
    default: y = bipolar24(lcg_next(a.noise_rng)); break;
  }
  float sub = 0.0F;
  if (a.sub_mode != 0 && a.sub_level >= 0.001F) {
    const float sdt = std::clamp(a.freq_hz * (a.sub_mode == 3 ? 0.25F : 0.5F) / sr, 0.0F, 0.5F);
    a.sub_phase = wrap01(a.sub_phase + sdt);
    sub = (a.sub_mode == 2 ? pulse_value(a.sub_phase, 0.5F, sdt) : std::sin(kOscillatorTwoPi * a.sub_phase)) * a.sub_level;
  }
  bool restarted = false;
  if (a.sync != 0) {
    const float inc = std::clamp(a.sync_master_hz / sr, 0.0F, 0.5F);
    a.sync_phase += inc;
    if (a.sync_phase >= 1.0F) {
      a.sync_phase -= 1.0F;
      a.phase = inc > 0.0F ? dt * (a.sync_phase / inc) : 0.0F;
      a.tri_state = 0.0F;
      restarted = true;
    }
  }
  if (!restarted) a.phase = wrap01(a.phase + dt);
  float out = y + sub;
  if (a.vintage >= 0.001F) out *= 1.0F + a.vintage * bipolar24(lcg_next(a.vintage_rng)) * 0.015F;
  if (a.brightness < 0.999F) {
    if (!(a.brightness == a.lowpass_key && sr == a.lowpass_rate)) {
      a.lowpass_key = a.brightness;
      a.lowpass_rate = sr;
      const float cutoff = 200.0F * std::pow(100.0F, a.brightness);
      a.lowpass_coeff = 1.0F - std::exp(-kOscillatorTwoPi * cutoff / sr);
    }
    out = (out - a.lowpass_state) * a.lowpass_coeff + a.lowpass_state;
  }
  a.lowpass_state = out;
  return std::clamp(out, -1.0F, 1.0F);
}

void set_analog(AnalogOsc& a, std::string_view n, float x) noexcept {
  if (n == "sync") a.sync = x > 0.5F ? 1 : 0;
  else if (n == "drift") a.drift = c01(x);
  else if (n == "vintage") a.vintage = c01(x);
  else if (n == "waveform") a.waveform = static_cast<std::uint8_t>(std::min<std::uint32_t>(byte_of(x), 4));
  else if (n == "sub_mode") a.sub_mode = static_cast<std::uint8_t>(byte_of(x) < 4 ? byte_of(x) : 0);
  else if (n == "sub_level") a.sub_level = c01(x);
  else if (n == "pwm_amount") a.pwm_offset = std::isnan(x) ? 0.0F : std::clamp(x, -0.45F, 0.45F);
  else if (n == "brightness") a.brightness = c01(x);
  else if (n == "sync_ratio") a.sync_ratio = std::isnan(x) ? 1.0F : std::clamp(x, 1.0F, 16.0F);
  else if (n == "pulse_width") a.pulse_width = std::isnan(x) ? 0.5F : std::clamp(x, 0.05F, 0.95F);
  else if (n == "start_phase") a.start_phase = fracf(x);
}

// ---- analog circuit ------------------------------------------------------

// The tolerance spread and the warm-up deviation are scaled down from the
// component figures so that together they stay within ±10 cents; the
// random drift walk is kept whole.
constexpr float kToleranceScale = 1.0F / 30.0F;
constexpr float kWarmupScale = 1.0F / 32.0F;

void seed_circuit(CircuitOsc& c, std::uint32_t a) noexcept {
  const float r1 = static_cast<float>((a * 0x661e465u + 0x42d0d7c4u) >> 8) * 0x1p-24F;
  const float r2 = static_cast<float>((a * 0xa1d5d721u + 0xe9260053u) >> 8) * 0x1p-24F;
  const float r3 = static_cast<float>((a * 0x6dcc12adu + 0x3f990996u) >> 8) * 0x1p-24F;
  c.tolerance_a = 1.0F + 0.05F * kToleranceScale * (2.0F * r1 - 1.0F);
  c.tolerance_b = 1.0F + 0.03F * kToleranceScale * (2.0F * r2 - 1.0F);
  c.threshold_tol = 1.0F + 0.01F * (2.0F * r3 - 1.0F);
  c.freq_scale = c.tolerance_b / c.tolerance_a;
  const std::uint32_t g = (a + 1u) * 0x9e3779b9u;
  c.drift_rng = g ^ 0xace1de97u;
  c.vintage_rng = g ^ 0xbeefcafeu;
  c.noise_rng = g ^ 0xdeadbeefu;
}

float render_circuit(CircuitOsc& c, float sr) noexcept {
  const float cc = 1.0F / (30.0F * sr);
  c.temperature += (c.temperature_target - c.temperature) * cc;
  c.temperature_target = std::min(c.temperature_target * (1.0F - cc / 2.0F) + 0.08F, 30.0F);
  float factor = 1.0F;
  if (c.drift >= 1e-4F) {
    c.drift_walk = std::clamp((c.drift * bipolar23(lcg_next(c.drift_rng)) * 4e-5F + c.drift_walk) * 0.9997F, -0.06F, 0.06F);
    factor = 1.0F + c.drift_walk * 0.6931472F;
  }
  const float thermal = 0.02585F / ((c.temperature + 298.15F) * 8.617333e-5F);
  const float warm = 1.0F + (thermal - 1.0F) * kWarmupScale;
  const float dt = std::clamp(factor * warm * c.freq_hz * c.freq_scale * (c.sync != 0 ? c.sync_ratio : 1.0F) / sr, 1e-6F, 0.499F);
  if (c.sync != 0) {
    c.sync_phase += std::clamp(c.sync_master_hz / sr, 1e-6F, 0.499F);
    if (c.sync_phase >= 1.0F) {
      c.sync_phase -= 1.0F;
      c.ramp = 0.0F;
      c.discharge = 0.0F;
      c.tri_state = 0.0F;
    }
  }
  const float K = std::clamp(1.0F + 0.001F * c.threshold_tol + centred16(lcg_next(c.drift_rng)) * 4e-4F, 0.98F, 1.02F);
  const float ramp_new = c.ramp + dt;
  float f = ramp_new;
  float peak = c.discharge;
  const bool reset = ramp_new >= K;
  if (reset) {
    f = ramp_new - K;
    c.tri_state = 0.0F;
    peak = c.ramp + (1.0F - std::clamp(f / dt, 0.0F, 1.0F)) * dt;
  }
  c.ramp = f;
  if (!(c.brightness == c.coeff_key && sr == c.coeff_rate)) {
    c.coeff_key = c.brightness;
    c.coeff_rate = sr;
    c.discharge_decay = std::exp(-1.0F / (3e-6F * sr));
    const float cutoff = 8000.0F + 32000.0F * c.brightness;
    c.lowpass_coeff = 1.0F - std::exp(-kOscillatorTwoPi * cutoff / sr);
  }
  c.discharge = peak * c.discharge_decay;
  float y = 0.0F;
  switch (c.waveform) {
    case 0:
      y = 2.0F * f - 1.0F;
      if (reset) y += -2.0F * poly_blep(f, dt) + 0.08F * c.discharge;
      break;
    case 1: y = pulse_value(f, std::clamp(c.pulse_width + c.pwm_offset, 0.05F, 0.95F), dt); break;
    case 2:
      c.tri_state = (1.0F - 0.4F * dt) * ((f < 0.5F ? dt : -dt) * 4.0F + c.tri_state);
      y = std::clamp(1.5F * c.tri_state, -1.0F, 1.0F);
      break;
    case 3: y = std::sin(kOscillatorTwoPi * f); break;
    default: y = bipolar24(lcg_next(c.noise_rng)); break;
  }
  float sub = 0.0F;
  if (c.sub_level >= 1e-4F && c.sub_octave != 0) {
    const float sdt = dt * (c.sub_octave == 2 ? 0.25F : 0.5F);
    c.sub_phase = wrap01(c.sub_phase + sdt);
    sub = (c.sub_square != 0 ? pulse_value(c.sub_phase, 0.5F, sdt) : std::sin(kOscillatorTwoPi * c.sub_phase)) * c.sub_level;
  }
  float x = std::clamp((y + sub) * 1.05F, -8.0F, 8.0F);
  float out = 0.952F * rational_tanh(x);
  if (c.vintage > 1e-4F) out *= 1.0F + c.vintage * centred16(lcg_next(c.vintage_rng)) * 0.012F;
  c.lowpass_state += (out - c.lowpass_state) * c.lowpass_coeff;
  return c.lowpass_state;
}

void set_circuit(CircuitOsc& c, std::string_view n, float x) noexcept {
  if (n == "waveform") {
    constexpr std::array<std::uint8_t, 4> map = {3, 2, 0, 1};
    const std::uint32_t h = byte_of(x);
    c.waveform = h < 4 ? map[h] : 4;
  } else if (n == "sub_mode") {
    switch (byte_of(x)) {
      case 1: c.sub_octave = 1; c.sub_square = 0; break;
      case 2: c.sub_octave = 1; c.sub_square = 1; break;
      case 3: c.sub_octave = 2; c.sub_square = 0; break;
      default: c.sub_octave = 0; c.sub_square = 0; break;
    }
  } else if (n == "pwm_mod" || n == "pwm_amount") {
    c.pwm_offset = std::isnan(x) ? 0.0F : std::clamp(x, -0.45F, 0.45F);
  } else if (n == "sync_freq") {
    c.sync_master_hz = std::max(std::isnan(x) ? 0.1F : x, 0.1F);
  } else if (n == "sub_octave") {
    c.sub_octave = static_cast<std::uint8_t>(std::min<std::uint32_t>(byte_of(x), 2));
    c.sub_square = 1;
  } else if (n == "sync") c.sync = x > 0.5F ? 1 : 0;
  else if (n == "drift") c.drift = c01(x);
  else if (n == "vintage") c.vintage = c01(x);
  else if (n == "sub_level") c.sub_level = c01(x);
  else if (n == "brightness") c.brightness = c01(x);
  else if (n == "sync_ratio") c.sync_ratio = std::isnan(x) ? 1.0F : std::clamp(x, 1.0F, 16.0F);
  else if (n == "pulse_width") c.pulse_width = std::isnan(x) ? 0.5F : std::clamp(x, 0.05F, 0.95F);
  else if (n == "start_phase") c.start_phase = fracf(x);
}

// ---- FM ------------------------------------------------------------------

// Operator n modulates operator m for each (n, m) of an algorithm (0: none),
// and the carriers that sound, one bit per operator.
struct FmRoute {
  std::uint8_t from, to;
};
constexpr std::array<std::array<FmRoute, 3>, 6> kFmRoutes = {{
    {{{4, 3}, {3, 2}, {2, 1}}}, {{{3, 2}, {4, 2}, {2, 1}}}, {{{4, 3}, {2, 1}, {0, 0}}},
    {{{4, 3}, {3, 1}, {2, 1}}}, {{{4, 1}, {4, 2}, {4, 3}}}, {{{0, 0}, {0, 0}, {0, 0}}},
}};
constexpr std::array<std::uint8_t, 6> kFmCarriers = {0b0001, 0b0001, 0b0101, 0b0001, 0b0111, 0b1111};

#if defined(__SSE2__)
// ---- lanes ---------------------------------------------------------------
//
// The FM operators run in the lanes of a vector. Every lane performs the
// scalar path's operations in the scalar path's order (no fused or
// reordered arithmetic), so each lane's results are the scalar results to
// the bit.

// poly_sine lane by lane; always inline, so that a loop keeps its constants
// in registers.
[[gnu::always_inline]] inline F4 oscillator_poly_sine4(F4 p) noexcept {
  const F4 zero = splat4(0.0F);
  p = p == p ? p : zero;
  const F4 sign = p > zero ? splat4(1.0F) : (p < zero ? splat4(-1.0F) : zero);
  F4 s = p - trunc4(p + splat4(0.5F) * sign);
  s = s > splat4(0.25F) ? splat4(0.5F) - s : s;
  s = s < splat4(-0.25F) ? splat4(-0.5F) - s : s;
  const F4 s2 = s * s;
  return s * (splat4(6.2831855F) +
              s2 * (splat4(-41.3417F) + s2 * (splat4(81.60525F) + s2 * (splat4(-76.70586F) + s2 * splat4(42.058693F)))));
}


// An FM oscillator's four operators, one to a lane.
struct FmOperatorLanes {
  F4 phase, out, prev, ratio, detune, feedback;
};

FmOperatorLanes load_fm_lanes(const FmOsc& s) noexcept {
  FmOperatorLanes l;
  for (std::size_t i = 0; i < 4; ++i) {
    const FmOperator& op = s.ops[i];
    l.phase[i] = op.phase;
    l.out[i] = op.out;
    l.prev[i] = op.prev_out;
    l.ratio[i] = op.ratio;
    l.detune[i] = op.detune;
    l.feedback[i] = op.feedback;
  }
  return l;
}

#endif

float fm_sample(FmOsc& s, float dt) noexcept {
  using Route = FmRoute;
  constexpr const auto& routes = kFmRoutes;
  constexpr const auto& carriers = kFmCarriers;
  const std::size_t alg = std::min<std::size_t>(s.algorithm, 5);
  std::array<float, 4> eff{};
  for (std::size_t i = 0; i < 4; ++i) eff[i] = s.ops[i].level * (1.0F - s.ops[i].vel_sens * (1.0F - s.velocity));
  std::array<float, 4> input{};
  for (const Route& r : routes[alg]) {
    if (r.from == 0) continue;
    input[r.to - 1] += s.mod_index * eff[r.from - 1] * s.ops[r.from - 1].out;
  }
#if defined(__SSE2__)
  // The four operators side by side, one to a lane.
  auto [phase, out, prev, ratio, detune, feedback] = load_fm_lanes(s);
  const F4 zero = splat4(0.0F);
  phase = fracf4(phase + (ratio * splat4(s.base_hz) + detune) * splat4(dt));
  const F4 fb = feedback > zero ? feedback * (out + prev) / splat4(2.0F) : zero;
  const F4 next = oscillator_poly_sine4(phase + F4{input[0], input[1], input[2], input[3]} + fb);
  for (std::size_t i = 0; i < 4; ++i) {
    FmOperator& op = s.ops[i];
    op.phase = phase[i];
    op.prev_out = op.out;
    op.out = next[i];
  }
#else
  for (std::size_t i = 0; i < 4; ++i) {
    FmOperator& op = s.ops[i];
    op.phase = fracf(op.phase + (op.ratio * s.base_hz + op.detune) * dt);
    const float fb = op.feedback > 0.0F ? op.feedback * (op.out + op.prev_out) / 2.0F : 0.0F;
    op.prev_out = op.out;
    op.out = poly_sine(op.phase + input[i] + fb);
  }
#endif
  float y = 0.0F;
  int count = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if ((carriers[alg] >> i) & 1u) {
      y += s.ops[i].out * eff[i];
      ++count;
    }
  }
  return count > 1 ? y / static_cast<float>(count) : y;
}

float render_fm(FmOsc& s, float sr) noexcept {
  const float dt = 1.0F / (2.0F * sr);
  os_push(s.os, fm_sample(s, dt));
  os_push(s.os, fm_sample(s, dt));
  return os_decimate(s.os);
}

#if defined(__SSE2__)
// ---- FM block -------------------------------------------------------------
//
// One FM oscillator over a block: its operators' states and settings stay in
// registers, each oversampled sample does fm_sample's arithmetic in its
// order, and the decimator takes a run at once.

// The routes of an algorithm as at most three passes of vector lanes: pass p
// brings, into lane `to` − 1, the operator of the p-th route into that lane
// (`source`), with `route` naming the route (or −1 for a lane left out), so
// each lane adds its modulators in the routes' order.
struct FmPasses {
  int count = 0;
  std::array<std::array<int, 4>, 3> source{};
  std::array<std::array<int, 4>, 3> route{};
};

constexpr FmPasses fm_passes(std::size_t alg) {
  FmPasses p;
  for (auto& r : p.route) r = {-1, -1, -1, -1};
  std::array<int, 4> taken{};
  for (std::size_t k = 0; k < 3; ++k) {
    const FmRoute r = kFmRoutes[alg][k];
    if (r.from == 0) continue;
    const int lane = r.to - 1;
    const int pass = taken[static_cast<std::size_t>(lane)]++;
    p.source[static_cast<std::size_t>(pass)][static_cast<std::size_t>(lane)] = r.from - 1;
    p.route[static_cast<std::size_t>(pass)][static_cast<std::size_t>(lane)] = static_cast<int>(k);
    p.count = std::max(p.count, pass + 1);
  }
  return p;
}

// fracf4 for phases that stepped by less than a cycle from [0, 1): inside
// (0, 2) the fraction is x or x − 1, both exact.
[[gnu::always_inline]] inline F4 step_fraction4(F4 x) noexcept {
  const I4 inside = (x > splat4(0.0F)) & (x < splat4(2.0F));
  if (detail::all4(inside)) return x >= splat4(1.0F) ? x - splat4(1.0F) : x;
  return fracf4(x);
}

template <std::size_t Alg>
void run_fm_block(FmOsc& s, const float* hz, std::size_t count, float sr, float* out) noexcept {
  static constexpr FmPasses P = fm_passes(Alg);
  constexpr std::uint8_t carriers = kFmCarriers[Alg];
  std::array<float, 4> eff{};
  for (std::size_t i = 0; i < 4; ++i) eff[i] = s.ops[i].level * (1.0F - s.ops[i].vel_sens * (1.0F - s.velocity));
  // Route k's factor, s.mod_index · eff[from − 1], in its lane of each pass;
  // lanes left out of a pass add +0 (a masked product), as the scalar sum
  // leaves them at 0.
  std::array<F4, 3> factor{};
  std::array<I4, 3> keep{};
  for (int q = 0; q < P.count; ++q) {
    for (std::size_t l = 0; l < 4; ++l) {
      const int k = P.route[static_cast<std::size_t>(q)][l];
      const bool on = k >= 0;
      factor[static_cast<std::size_t>(q)][l] =
          on ? s.mod_index * eff[kFmRoutes[Alg][static_cast<std::size_t>(k)].from - 1u] : 0.0F;
      keep[static_cast<std::size_t>(q)][l] = on ? -1 : 0;
    }
  }
  int carrier_count = 0;
  for (std::size_t i = 0; i < 4; ++i) carrier_count += (carriers >> i) & 1u;
  auto [phase, o, prev, ratio, detune, feedback] = load_fm_lanes(s);
  const F4 zero = splat4(0.0F);
  const I4 fed = feedback > zero;
  const float dt = 1.0F / (2.0F * sr);
  const F4 dt4 = splat4(dt);
  const auto pass = [&]<int Q>(F4 in) {
    if constexpr (Q < P.count) {
      constexpr auto& src = P.source[Q];
      const F4 from = __builtin_shufflevector(o, o, src[0], src[1], src[2], src[3]);
      in += detail::float4(detail::bits4(factor[Q] * from) & keep[Q]);
    }
    return in;
  };
  const auto step = [&](F4 inc) __attribute__((always_inline)) {
    F4 input = zero;
    input = pass.template operator()<0>(input);
    input = pass.template operator()<1>(input);
    input = pass.template operator()<2>(input);
    phase = step_fraction4(phase + inc);
    const F4 fb = detail::float4(detail::bits4(feedback * (o + prev) / splat4(2.0F)) & fed);
    const F4 next = oscillator_poly_sine4(phase + input + fb);
    prev = o;
    o = next;
    float y = 0.0F;
    for (std::size_t i = 0; i < 4; ++i) {
      if ((carriers >> i) & 1u) y += o[i] * eff[i];
    }
    return carrier_count > 1 ? y / static_cast<float>(carrier_count) : y;
  };
  std::array<float, 2 * kOsRunMax> x;
  for (std::size_t start = 0; start < count; start += kOsRunMax) {
    const std::size_t m = std::min(kOsRunMax, count - start);
    for (std::size_t j = 0; j < m; ++j) {
      const F4 inc = (ratio * splat4(hz[start + j]) + detune) * dt4;
      x[2 * j] = step(inc);
      x[2 * j + 1] = step(inc);
    }
    os_push_decimate_block(s.os, x.data(), m, out + start);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    FmOperator& op = s.ops[i];
    op.phase = phase[i];
    op.out = o[i];
    op.prev_out = prev[i];
  }
  if (count > 0) s.base_hz = hz[count - 1];
}

// The block form of render_fm after each sample's frequency hz[j].
void render_fm_block(FmOsc& s, const float* hz, std::size_t count, float sr, float* out) noexcept {
  switch (std::min<std::size_t>(s.algorithm, 5)) {
    case 0: run_fm_block<0>(s, hz, count, sr, out); return;
    case 1: run_fm_block<1>(s, hz, count, sr, out); return;
    case 2: run_fm_block<2>(s, hz, count, sr, out); return;
    case 3: run_fm_block<3>(s, hz, count, sr, out); return;
    case 4: run_fm_block<4>(s, hz, count, sr, out); return;
    default: run_fm_block<5>(s, hz, count, sr, out); return;
  }
}

// ---- FM unison side by side ---------------------------------------------
//
// Up to four oscillators of one FM setting run in the lanes of a vector.

struct FmLanes {
  std::array<F4, 4> phase{};
  std::array<F4, 4> out{};
  std::array<F4, 4> prev{};
  // The oversampling ring turned so that every lane's write position is
  // `index`.
  std::array<F4, 32> ring{};
  std::size_t index = 0;
};

bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

bool same_fm_setting(const FmOsc& a, const FmOsc& b) noexcept {
  if (a.algorithm != b.algorithm || !same_bits(a.mod_index, b.mod_index) || !same_bits(a.velocity, b.velocity)) {
    return false;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const FmOperator& x = a.ops[i];
    const FmOperator& y = b.ops[i];
    if (!same_bits(x.ratio, y.ratio) || !same_bits(x.level, y.level) || !same_bits(x.detune, y.detune) ||
        !same_bits(x.feedback, y.feedback) || !same_bits(x.vel_sens, y.vel_sens)) {
      return false;
    }
  }
  return true;
}

// One group of lanes over n samples; lanes past `count` repeat lane 0 and
// are not written back.
void run_fm_lanes(std::span<FmOsc* const> osc, std::span<const float* const> hz, std::size_t n, float sr,
                  std::span<float* const> out) noexcept {
  const std::size_t count = osc.size();
  const auto lane = [&](std::size_t l) { return l < count ? l : 0; };
  FmLanes L;
  for (std::size_t l = 0; l < 4; ++l) {
    const FmOsc& f = *osc[lane(l)];
    for (std::size_t i = 0; i < 4; ++i) {
      L.phase[i][l] = f.ops[i].phase;
      L.out[i][l] = f.ops[i].out;
      L.prev[i][l] = f.ops[i].prev_out;
    }
    for (std::size_t k = 0; k < 32; ++k) L.ring[k][l] = f.os.ring[(f.os.index + k) & 31u];
  }
  const FmOsc& s = *osc[0];
  const std::size_t alg = std::min<std::size_t>(s.algorithm, 5);
  std::array<float, 4> eff{};
  for (std::size_t i = 0; i < 4; ++i) eff[i] = s.ops[i].level * (1.0F - s.ops[i].vel_sens * (1.0F - s.velocity));
  int carrier_count = 0;
  for (std::size_t i = 0; i < 4; ++i) carrier_count += (kFmCarriers[alg] >> i) & 1u;
  const float dt = 1.0F / (2.0F * sr);
  const F4 zero = splat4(0.0F);
  const auto step = [&](F4 base) {
    std::array<F4, 4> input{zero, zero, zero, zero};
    for (const FmRoute& r : kFmRoutes[alg]) {
      if (r.from == 0) continue;
      input[r.to - 1u] += splat4(s.mod_index * eff[r.from - 1u]) * L.out[r.from - 1u];
    }
    for (std::size_t i = 0; i < 4; ++i) {
      const FmOperator& op = s.ops[i];
      L.phase[i] = fracf4(L.phase[i] + (splat4(op.ratio) * base + splat4(op.detune)) * splat4(dt));
      const F4 fb = op.feedback > 0.0F ? splat4(op.feedback) * (L.out[i] + L.prev[i]) / splat4(2.0F) : zero;
      L.prev[i] = L.out[i];
      L.out[i] = oscillator_poly_sine4(L.phase[i] + input[i] + fb);
    }
    F4 y = zero;
    for (std::size_t i = 0; i < 4; ++i) {
      if ((kFmCarriers[alg] >> i) & 1u) y += L.out[i] * splat4(eff[i]);
    }
    if (carrier_count > 1) y = y / splat4(static_cast<float>(carrier_count));
    L.index = (L.index + 1) % 32;
    L.ring[L.index] = y;
  };
  for (std::size_t j = 0; j < n; ++j) {
    F4 base;
    for (std::size_t l = 0; l < 4; ++l) base[l] = hz[lane(l)][j];
    step(base);
    step(base);
    const auto at = [&](std::int64_t off) {
      return L.ring[static_cast<std::size_t>(static_cast<std::int64_t>(L.index) + off + 64) & 31u];
    };
    F4 y = splat4(0.5F) * at(-15);
    for (std::size_t i = 0; i < 7; ++i) {
      const auto k = static_cast<std::int64_t>(2 * i + 1);
      y += splat4(kHalfBandTaps[i]) * (at(-15 - k) + at(-15 + k));
    }
    for (std::size_t l = 0; l < count; ++l) out[l][j] = y[l];
  }
  for (std::size_t l = 0; l < count; ++l) {
    FmOsc& f = *osc[l];
    for (std::size_t i = 0; i < 4; ++i) {
      f.ops[i].phase = L.phase[i][l];
      f.ops[i].out = L.out[i][l];
      f.ops[i].prev_out = L.prev[i][l];
    }
    for (std::size_t k = 0; k < 32; ++k) f.os.ring[k] = L.ring[k][l];
    f.os.index = L.index;
    if (n > 0) f.base_hz = hz[l][n - 1];
  }
}

// ---- analog unison side by side ------------------------------------------
//
// Up to four analog oscillators of one setting in the lanes of a vector, each
// lane the scalar render's operations in its order (std::clamp's and
// std::max's comparisons as written, so NaN passes where it passes there);
// the sines are taken lane by lane with std::sin.

using U4 = std::uint32_t __attribute__((vector_size(16)));

F4 oscillator_clamp4(F4 v, F4 lo, F4 hi) noexcept { return v < lo ? lo : (hi < v ? hi : v); }
F4 bipolar24_4(U4 x) noexcept {
  return __builtin_convertvector(reinterpret_cast<I4>(x >> 8), F4) * splat4(0x1p-24F) * splat4(2.0F) - splat4(1.0F);
}
U4 lcg4(U4& x) noexcept {
  x = x * 1664525u + 1013904223u;
  return x;
}

// wrap01 lane by lane; beyond 2^23 (and for non-finite values) the floor is
// the value itself.
F4 wrap01_4(F4 p) noexcept {
  const F4 one = splat4(1.0F);
  const F4 near = p >= one ? p - one : p;
  // Phases stepping by less than a cycle are all inside (0, 2), where the
  // floor is never needed.
  if (detail::all4((p > splat4(0.0F)) & (p < splat4(2.0F)))) return near >= one ? splat4(0.0F) : near;
  const F4 fl = abs4(p) < splat4(8388608.0F) ? floor_small4(p) : p;
  const F4 r = (p > splat4(0.0F)) & (p < splat4(2.0F)) ? near : p - fl;
  return r >= one ? splat4(0.0F) : r;
}

F4 poly_blep4(F4 x, F4 dt) noexcept {
  const F4 one = splat4(1.0F);
  const F4 u = x / dt;
  const F4 below = splat4(2.0F) * u - u * u - one;
  const F4 v = (x - one) / dt;
  const F4 above = v * v + splat4(2.0F) * v + one;
  return x < dt ? below : (x > one - dt ? above : splat4(0.0F));
}

F4 pulse_value4(F4 v, F4 w, F4 dt) noexcept {
  const F4 y = (v < w ? splat4(1.0F) : splat4(-1.0F)) + poly_blep4(v, dt);
  F4 u = v - w;
  u = u < splat4(0.0F) ? u + splat4(1.0F) : u;
  return y - poly_blep4(u, dt);
}

F4 sin_turns4(F4 v) noexcept {
  F4 y;
  for (std::size_t l = 0; l < 4; ++l) y[l] = std::sin(kOscillatorTwoPi * v[l]);
  return y;
}

bool same_analog_setting(const AnalogOsc& a, const AnalogOsc& b) noexcept {
  return a.waveform == b.waveform && a.sub_mode == b.sub_mode && a.sync == b.sync && same_bits(a.drift, b.drift) &&
         same_bits(a.vintage, b.vintage) && same_bits(a.brightness, b.brightness) &&
         same_bits(a.pulse_width, b.pulse_width) && same_bits(a.pwm_offset, b.pwm_offset) &&
         same_bits(a.sub_level, b.sub_level) && same_bits(a.sync_ratio, b.sync_ratio);
}

// One group of lanes over n samples, as render_analog after each sample's
// frequency; lanes past `count` repeat lane 0 and are not written back.
void run_analog_lanes(std::span<AnalogOsc* const> osc, std::span<const float* const> hz, std::size_t n, float sr,
                      std::span<float* const> out) noexcept {
  const std::size_t count = osc.size();
  const auto lane = [&](std::size_t l) { return l < count ? l : 0; };
  F4 phase, tri, drift_walk, lowpass, sub_phase, sync_phase;
  U4 noise_rng, drift_rng, vintage_rng;
  for (std::size_t l = 0; l < 4; ++l) {
    const AnalogOsc& a = *osc[lane(l)];
    phase[l] = a.phase;
    tri[l] = a.tri_state;
    drift_walk[l] = a.drift_walk;
    lowpass[l] = a.lowpass_state;
    sub_phase[l] = a.sub_phase;
    sync_phase[l] = a.sync_phase;
    noise_rng[l] = a.noise_rng;
    drift_rng[l] = a.drift_rng;
    vintage_rng[l] = a.vintage_rng;
  }
  AnalogOsc& s = *osc[0];
  const F4 zero = splat4(0.0F);
  const F4 one = splat4(1.0F);
  const F4 vsr = splat4(sr);
  const bool drifting = s.drift >= 0.001F;
  const bool sub_on = s.sub_mode != 0 && s.sub_level >= 0.001F;
  const bool vintage = s.vintage >= 0.001F;
  const bool dim = s.brightness < 0.999F;
  if (dim && !(s.brightness == s.lowpass_key && sr == s.lowpass_rate)) {
    s.lowpass_key = s.brightness;
    s.lowpass_rate = sr;
    const float cutoff = 200.0F * std::pow(100.0F, s.brightness);
    s.lowpass_coeff = 1.0F - std::exp(-kOscillatorTwoPi * cutoff / sr);
  }
  const F4 ratio = splat4(s.sync != 0 ? s.sync_ratio : 1.0F);
  const F4 width = splat4(std::clamp(s.pulse_width + s.pwm_offset, 0.05F, 0.95F));
  const F4 sub_ratio = splat4(s.sub_mode == 3 ? 0.25F : 0.5F);
  F4 freq = zero;
  for (std::size_t j = 0; j < n; ++j) {
    F4 f;
    for (std::size_t l = 0; l < 4; ++l) f[l] = hz[lane(l)][j];
    freq = f < zero ? zero : f;
    F4 factor = one;
    if (drifting) {
      drift_walk = oscillator_clamp4((splat4(s.drift) * bipolar24_4(lcg4(drift_rng)) * splat4(5e-4F) + drift_walk) * splat4(0.9995F),
                          splat4(-0.03F), splat4(0.03F));
      factor = one + drift_walk;
    }
    const F4 dt = oscillator_clamp4(factor * freq * ratio / vsr, zero, splat4(0.5F));
    const F4 v = phase;
    F4 y;
    switch (s.waveform) {
      case 0: y = sin_turns4(v); break;
      case 1: {
        const F4 sq = pulse_value4(v, splat4(0.5F), dt);
        tri = (one - dt / splat4(2.0F)) * (sq * splat4(4.0F) * dt + tri);
        y = oscillator_clamp4(tri, splat4(-1.0F), one);
        break;
      }
      case 2: y = splat4(2.0F) * v - one - poly_blep4(v, dt); break;
      case 3: y = pulse_value4(v, width, dt); break;
      default: y = bipolar24_4(lcg4(noise_rng)); break;
    }
    F4 sub = zero;
    if (sub_on) {
      const F4 sdt = oscillator_clamp4(freq * sub_ratio / vsr, zero, splat4(0.5F));
      sub_phase = wrap01_4(sub_phase + sdt);
      sub = (s.sub_mode == 2 ? pulse_value4(sub_phase, splat4(0.5F), sdt) : sin_turns4(sub_phase)) * splat4(s.sub_level);
    }
    I4 restarted = I4{0, 0, 0, 0};
    if (s.sync != 0) {
      const F4 inc = oscillator_clamp4(freq / vsr, zero, splat4(0.5F));
      sync_phase += inc;
      restarted = sync_phase >= one;
      sync_phase = restarted ? sync_phase - one : sync_phase;
      const F4 restart_at = inc > zero ? dt * (sync_phase / inc) : zero;
      phase = restarted ? restart_at : phase;
      tri = restarted ? zero : tri;
    }
    phase = restarted ? phase : wrap01_4(phase + dt);
    F4 o = y + sub;
    if (vintage) o *= one + splat4(s.vintage) * bipolar24_4(lcg4(vintage_rng)) * splat4(0.015F);
    if (dim) o = (o - lowpass) * splat4(s.lowpass_coeff) + lowpass;
    lowpass = o;
    const F4 r = oscillator_clamp4(o, splat4(-1.0F), one);
    for (std::size_t l = 0; l < count; ++l) out[l][j] = r[l];
  }
  for (std::size_t l = 0; l < count; ++l) {
    AnalogOsc& a = *osc[l];
    a.phase = phase[l];
    a.tri_state = tri[l];
    a.drift_walk = drift_walk[l];
    a.lowpass_state = lowpass[l];
    a.sub_phase = sub_phase[l];
    a.sync_phase = sync_phase[l];
    a.noise_rng = noise_rng[l];
    a.drift_rng = drift_rng[l];
    a.vintage_rng = vintage_rng[l];
    if (n > 0) a.freq_hz = a.sync_master_hz = freq[l];
    if (dim) {
      a.lowpass_key = s.lowpass_key;
      a.lowpass_rate = s.lowpass_rate;
      a.lowpass_coeff = s.lowpass_coeff;
    }
  }
}

// ---- wavetable unison side by side ---------------------------------------
//
// Up to four wavetable oscillators of one setting step their running state
// (frequency, scan, band level, frame pair, phase) in the lanes of a vector,
// each lane the scalar steps in their order; each then reads its table and
// decimates its run alone, as render_wavetable_block does.

bool same_wavetable_setting(const WavetableOsc& a, const WavetableOsc& b) noexcept {
  return a.table == b.table && a.scan_mode == b.scan_mode && same_bits(a.frame_position, b.frame_position) &&
         same_bits(a.morph_smooth, b.morph_smooth) && same_bits(a.scan_rate, b.scan_rate) &&
         same_bits(a.asym, b.asym) && same_bits(a.asym_k, b.asym_k) && same_bits(a.bend, b.bend) &&
         same_bits(a.warp, b.warp) && same_bits(a.warp_factor, b.warp_factor);
}

// One group of lanes over n samples; lanes past `count` repeat lane 0 and
// are not written back.
void run_wavetable_lanes(std::span<WavetableOsc* const> osc, std::span<const float* const> hz, std::size_t n,
                         float sr, std::span<float* const> out) noexcept {
  const std::size_t count = osc.size();
  const auto lane = [&](std::size_t l) { return l < count ? l : 0; };
  if (n == 0) return;
  const WavetableOsc& s = *osc[0];
  const std::size_t frames = s.table ? s.table->frames.size() : 0;
  const bool oversample = oversampled(s);
  const float rate = oversample ? 2.0F * sr : sr;
  // The morph coefficient's key (the setting and the rate) holds for the
  // block, so each lane's is brought up to date as its first sample would.
  for (std::size_t l = 0; l < count; ++l) update_morph(*osc[l], sr);
  F4 phase, smoothed, scan, direction, morph_k, level_key, step_hz, step_rate, step;
  I4 one_shot;
  std::array<std::size_t, 4> level{};
  for (std::size_t l = 0; l < 4; ++l) {
    const WavetableOsc& w = *osc[lane(l)];
    phase[l] = w.phase;
    smoothed[l] = w.smoothed_position;
    scan[l] = w.scan_phase;
    direction[l] = w.direction;
    morph_k[l] = w.morph_k;
    level_key[l] = w.level_key;
    level[l] = w.level;
    step_hz[l] = w.step_hz;
    step_rate[l] = w.step_rate;
    step[l] = w.step;
    one_shot[l] = w.one_shot != 0 ? -1 : 0;
  }
  const F4 zero = splat4(0.0F);
  const F4 one = splat4(1.0F);
  const F4 position = splat4(s.frame_position);
  const F4 scan_step = splat4(s.scan_rate / sr);
  const F4 pairs = splat4(static_cast<float>(frames > 1 ? frames - 1 : 0));
  const auto last_pair = static_cast<std::int32_t>(frames > 1 ? frames - 2 : 0);
  F4 freq = zero;
  F4 top_key = splat4(-1.0F);
  F4 top = zero;
  F4 position_key = splat4(std::numeric_limits<float>::quiet_NaN());
  I4 pair{};
  F4 mix = zero;
  std::array<WavetableRun, 4> run;
  std::array<WavetableRows, 4> rows;
  for (std::size_t start = 0; start < n; start += kOsRunMax) {
    const std::size_t m = std::min(kOsRunMax, n - start);
    for (WavetableRun& r : run) r.uniform = true;
    for (std::size_t j = 0; j < m; ++j) {
      F4 f;
      for (std::size_t l = 0; l < 4; ++l) f[l] = hz[lane(l)][start + j];
      freq = detail::max4(f, zero);
      F4 target = position;
      switch (s.scan_mode) {
        case 1: {
          const F4 moved = scan + scan_step;
          scan = one_shot ? moved : scan;
          const I4 ended = one_shot & (scan >= one);
          scan = ended ? one : scan;
          one_shot &= ~ended;
          target = detail::min4(scan + position, one);
          break;
        }
        case 2:
          scan = fracf4(scan + scan_step);
          target = detail::min4(scan + position, one);
          break;
        case 3: {
          scan += direction * scan_step;
          const I4 over = scan > one;
          const I4 under = ~over & (scan <= zero);
          scan = over ? splat4(2.0F) - scan : (under ? -scan : scan);
          direction = over ? splat4(-1.0F) : (under ? one : direction);
          target = detail::min4(scan + position, one);
          break;
        }
        default: break;
      }
      smoothed += (target - smoothed) * morph_k;
      const I4 same_top = freq == top_key;
      if (!detail::all4(same_top)) {
        top_key = same_top ? top_key : freq;
        top = same_top ? top : detail::min4(splat4(0.5F), detail::clamp4(freq / splat4(sr), 0.0F, 0.5F) *
                                                               splat4(s.warp_factor));
      }
      const F4 x = top * splat4(2048.0F);
      if (!detail::all4(x == level_key)) {
        for (std::size_t l = 0; l < 4; ++l) {
          float key = level_key[l];
          update_band_level(x[l], key, level[l]);
          level_key[l] = key;
        }
      }
      if (frames > 1) {
        const I4 same_position = smoothed == position_key;
        if (!detail::all4(same_position)) {
          position_key = same_position ? position_key : smoothed;
          F4 c = smoothed < zero ? zero : (one < smoothed ? one : smoothed);
          c = smoothed != smoothed ? zero : c;
          const F4 v = c * pairs;
          I4 i = detail::int_part4_bits(v);
          i = i > last_pair ? I4{last_pair, last_pair, last_pair, last_pair} : i;
          pair = same_position ? pair : i;
          mix = same_position ? mix : v - detail::to_float4(i);
        }
      }
      const I4 same_step = (freq == step_hz) & (splat4(rate) == step_rate);
      if (!detail::all4(same_step)) {
        step_hz = same_step ? step_hz : freq;
        step_rate = same_step ? step_rate : splat4(rate);
        step = same_step ? step : detail::clamp4(freq / splat4(rate), 0.0F, 0.5F);
      }
      const F4 first = phase;
      phase = wrap01_4(phase + step);
      const F4 second = phase;
      if (oversample) phase = wrap01_4(phase + step);
      // Every lane is written (those past `count` into runs nobody reads),
      // so the loop unrolls.
      for (std::size_t l = 0; l < 4; ++l) {
        WavetableRun& r = run[l];
        r.level[j] = level[l];
        r.pair[j] = static_cast<std::size_t>(pair[l]);
        r.mix[j] = mix[l];
        r.uniform = r.uniform && level[l] == r.level[0] && r.pair[j] == r.pair[0];
        if (oversample) {
          r.phase[2 * j] = first[l];
          r.phase[2 * j + 1] = second[l];
        } else {
          r.phase[j] = first[l];
        }
      }
    }
    for (std::size_t l = 0; l < count; ++l) read_wavetable_run(*osc[l], rows[l], run[l], m, out[l] + start);
  }
  for (std::size_t l = 0; l < count; ++l) {
    WavetableOsc& w = *osc[l];
    w.phase = phase[l];
    w.freq_hz = freq[l];
    w.smoothed_position = smoothed[l];
    w.scan_phase = scan[l];
    w.direction = direction[l];
    w.one_shot = one_shot[l] != 0 ? 1 : 0;
    w.level_key = level_key[l];
    w.level = level[l];
    w.step_hz = step_hz[l];
    w.step_rate = step_rate[l];
    w.step = step[l];
  }
}
#endif

void set_fm(FmOsc& s, std::string_view n, float x) noexcept {
  if (n == "velocity") s.velocity = c01(x);
  else if (n == "algorithm") s.algorithm = static_cast<std::uint8_t>(std::min<std::uint32_t>(byte_of(x), 5));
  else if (n == "mod_index") s.mod_index = std::isnan(x) ? 0.0F : std::min(std::max(x, 0.0F), 4.0F);
  else if (n == "master_feedback") {
    s.master_feedback = c01(x);
    for (FmOperator& op : s.ops) op.feedback = s.master_feedback;
  } else if (n == "start_phase") s.start_phase = fracf(x);
  else if (n.size() > 4 && n.substr(0, 2) == "op" && n[2] >= '1' && n[2] <= '4' && n[3] == '_') {
    FmOperator& op = s.ops[static_cast<std::size_t>(n[2] - '1')];
    const std::string_view field = n.substr(4);
    if (field == "ratio") op.ratio = std::isnan(x) ? 0.5F : std::clamp(x, 0.5F, 32.0F);
    else if (field == "level") op.level = c01(x);
    else if (field == "detune") op.detune = std::isnan(x) ? 0.0F : std::clamp(x, -10.0F, 10.0F);
    else if (field == "feedback") op.feedback = c01(x);
    else if (field == "vel_sens") op.vel_sens = c01(x);
  }
}

// ---- noise ---------------------------------------------------------------

void reseed_noise(NoiseOsc& o, float x) noexcept {
  const std::uint32_t d = (static_cast<std::uint32_t>(255.0F * c01(x)) * 0x85EBCA6Bu) & ~1u;
  const std::uint32_t e = d ^ 0x9E3779B8u;
  if (e == o.seed_hash) return;
  o.seed_hash = e;
  o.ch[0].rng = e | 1u;
  o.ch[0].pink_rows = {};
  o.ch[0].pink_sum = 0.0F;
  o.ch[0].pink_counter = 0;
  o.ch[1].rng = d ^ 0xB9E39297u;
  if (o.ch[1].rng == 0) o.ch[1].rng = 1;
  o.ch[1].pink_rows = {};
  o.ch[1].pink_sum = 0.0F;
  o.ch[1].pink_counter = 0;
}

float noise_bipolar(std::uint32_t& x) noexcept {
  return uni32(xorshift_next(x)) * 2.0F - 1.0F;
}

float noise_channel(NoiseOsc& o, NoiseChannel& c) noexcept {
  const auto& loop = shared_tables().noise_loop;
  c.hold_phase += (o.rate * 1.75F + 0.25F) * (o.density * o.density * 0.998F + 0.002F);
  if (c.hold_phase >= 1.0F) {
    c.hold_phase -= std::floor(c.hold_phase);
    float v = 0.0F;
    const auto pink_step = [&]() {
      c.pink_counter += 1;
      const int row = c.pink_counter == 0 ? 32 : std::countr_zero(c.pink_counter);
      float w = 0.0F;
      if (row <= 6) {
        w = noise_bipolar(c.rng);
        c.pink_sum += w - c.pink_rows[static_cast<std::size_t>(row)];
        c.pink_rows[static_cast<std::size_t>(row)] = w;
      } else {
        w = uni32(c.rng) * 2.0F - 1.0F;
      }
      return w;
    };
    const auto read_loop = [&]() {
      const float s = loop[c.table_pos % 2048];
      c.table_pos += 1;
      if (c.table_pos > 2047) c.table_pos = xorshift_next(c.rng) & 2047u;
      return s;
    };
    switch (o.color) {
      case 0: v = noise_bipolar(c.rng); break;
      case 1: {
        const float w = pink_step();
        v = 0.375F * (w + c.pink_sum);
        break;
      }
      case 2:
        c.brown_state = std::clamp(c.brown_state + 0.05F * noise_bipolar(c.rng), -1.0F, 1.0F);
        v = 3.0F * c.brown_state;
        break;
      case 3: {
        const float w = pink_step();
        v = 0.12F * noise_bipolar(c.rng) + 0.7F * 0.375F * (w + c.pink_sum);
        break;
      }
      default: v = read_loop(); break;
    }
    if (o.smp > 0.001F) v += read_loop() * o.smp * 1.2F;
    c.held = v;
  }
  float x = c.held;
  if (o.crackle > 1e-4F) {
    if (0.004F * o.crackle > uni32(xorshift_next(c.rng))) c.crackle_env = 1.0F;
    if (c.crackle_env > 0.0F) {
      x += noise_bipolar(c.rng) * c.crackle_env * 2.5F * o.crackle;
      c.crackle_env *= 0.86F;
      if (c.crackle_env < 1e-4F) c.crackle_env = 0.0F;
    }
  }
  c.hp_state += o.hp_coeff * (x - c.hp_state);
  c.band_state += o.lp_coeff * ((x - c.hp_state) - c.band_state);
  c.tilt_state += o.tilt_coeff * (c.band_state - c.tilt_state);
  float v = c.band_state;
  const float t = (o.tilt - 0.5F) * 2.0F;
  if (t >= 0.0F) v += t * (v - c.tilt_state) * 1.5F;
  else v += -t * (c.tilt_state - v);
  if (o.gate > 1e-4F && std::fabs(v) < 0.6F * o.gate) v *= 1.0F - o.gate;
  return v;
}

float render_noise(NoiseOsc& o, float sr) noexcept {
  float kt = 0.0F;
  if (o.keytrack > 0.0F) kt = o.keytrack * std::log2(std::max(o.freq_hz / 261.626F, 1e-4F)) * 0.1003433F;
  const float hp = std::clamp(o.hp + kt, 0.0F, 1.0F);
  const float lp = std::clamp(o.lp + kt, 0.0F, 1.0F);
  if (!(hp == o.cached_inputs[0]) || lp != o.cached_inputs[1] || o.burst != o.cached_inputs[2] || sr != o.cached_inputs[3]) {
    o.cached_inputs = {hp, lp, o.burst, sr};
    o.hp_coeff = std::clamp(1.0F - std::exp(-kOscillatorTwoPi * 20.0F * std::pow(1000.0F, hp) / sr), 0.0F, 1.0F);
    o.lp_coeff = std::clamp(1.0F - std::exp(-kOscillatorTwoPi * 20.0F * std::pow(1000.0F, lp) / sr), 0.0F, 1.0F);
    o.tilt_coeff = std::clamp(1.0F - std::exp(-kOscillatorTwoPi * 900.0F / sr), 0.0F, 1.0F);
    o.burst_decay = std::exp(-1.0F / ((o.burst * 0.5F + 0.002F) * sr));
  }
  const float l = noise_channel(o, o.ch[0]);
  const float r = noise_channel(o, o.ch[1]);
  float env = 1.0F;
  if (o.loop == 0) {
    o.burst_env *= o.burst_decay;
    env = o.burst_env;
  }
  o.drift_lfo_phase = wrap01(o.drift_lfo_phase + 0.37F / sr);
  const float wobble = 1.0F + std::sin(kOscillatorTwoPi * o.drift_lfo_phase) * o.drift * 0.25F;
  o.right_out = (r * o.decorr + l * (1.0F - o.decorr)) * env * wobble;
  return l * env * wobble;
}

void set_noise(NoiseOsc& o, std::string_view n, float x) noexcept {
  if (n == "hp") o.hp = c01(x);
  else if (n == "lp") o.lp = c01(x);
  else if (n == "smp") o.smp = c01(x);
  else if (n == "tilt") o.tilt = c01(x);
  else if (n == "gate") o.gate = c01(x);
  else if (n == "rate") o.rate = c01(x);
  else if (n == "drift") o.drift = c01(x);
  else if (n == "burst") o.burst = c01(x);
  else if (n == "decorr") o.decorr = c01(x);
  else if (n == "density") o.density = c01(x);
  else if (n == "crackle") o.crackle = c01(x);
  else if (n == "keytrack") o.keytrack = c01(x);
  else if (n == "loop") o.loop = c01(x) >= 0.5F ? 1 : 0;
  else if (n == "color") {
    const float t = std::isnan(x) ? 0.0F : std::trunc(x);
    o.color = (t >= 0.0F && t < 5.0F) ? static_cast<std::uint8_t>(t) : 0;
  } else if (n == "seed") reseed_noise(o, x);
}

}  // namespace

// ---- helpers ---------------------------------------------------------------

float poly_blep(float x, float dt) noexcept {
  if (x < dt) {
    const float u = x / dt;
    return 2.0F * u - u * u - 1.0F;
  }
  if (x > 1.0F - dt) {
    const float u = (x - 1.0F) / dt;
    return u * u + 2.0F * u + 1.0F;
  }
  return 0.0F;
}

std::uint32_t xorshift_next(std::uint32_t& x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}


// ---- model selection and life ---------------------------------------------

OscillatorModel oscillator_model_of(std::uint8_t kind, std::uint8_t sub_model) noexcept {
  switch (kind) {
    case 1: return sub_model == 1 ? OscillatorModel::AnalogCircuit : OscillatorModel::Analog;
    case 2: return OscillatorModel::Additive;
    case 3: return OscillatorModel::Fm;
    case 4: return OscillatorModel::Granular;
    case 5:
      switch (sub_model) {
        case 1: return OscillatorModel::Bowed;
        case 2: return OscillatorModel::Orchestral;
        case 3: return OscillatorModel::Blown;
        default: return OscillatorModel::String;
      }
    case 6: return OscillatorModel::Noise;
    default: return OscillatorModel::Wavetable;
  }
}

bool oscillator_model_available(OscillatorModel m) noexcept {
  switch (m) {
    case OscillatorModel::Wavetable:
    case OscillatorModel::Analog:
    case OscillatorModel::AnalogCircuit:
    case OscillatorModel::Additive:
    case OscillatorModel::Fm:
    case OscillatorModel::Granular:
    case OscillatorModel::Noise:
    case OscillatorModel::String:
    case OscillatorModel::Bowed:
    case OscillatorModel::Blown:
    case OscillatorModel::Orchestral: return true;
    default: return false;
  }
}

bool is_stereo_model(OscillatorModel m) noexcept {
  return m == OscillatorModel::Granular || m == OscillatorModel::Noise;
}

Oscillator new_oscillator(std::uint8_t kind, std::uint8_t sub_model, std::uint32_t seed) {
  Oscillator osc;
  osc.tag = oscillator_model_of(kind, sub_model);
  switch (osc.tag) {
    case OscillatorModel::Wavetable: {
      WavetableOsc w;
      w.table = shared_tables().factory[0];
      osc.state = std::make_unique<OscillatorState>(std::move(w));
      break;
    }
    case OscillatorModel::Analog: osc.state = std::make_unique<OscillatorState>(AnalogOsc{}); break;
    case OscillatorModel::AnalogCircuit: {
      CircuitOsc c;
      seed_circuit(c, seed);
      osc.state = std::make_unique<OscillatorState>(c);
      break;
    }
    case OscillatorModel::Fm: {
      FmOsc f;
      constexpr std::array<float, 4> levels = {1.0F, 0.5F, 0.3F, 0.2F};
      for (std::size_t i = 0; i < 4; ++i) f.ops[i].level = levels[i];
      osc.state = std::make_unique<OscillatorState>(f);
      break;
    }
    case OscillatorModel::Additive: {
      auto a = std::make_unique<AdditiveOsc>();
      a->decay_state.fill(1.0F);
      a->decay_mult.fill(1.0F);
      osc.state = std::make_unique<OscillatorState>(std::move(a));
      break;
    }
    case OscillatorModel::Granular: {
      auto g = std::make_unique<GranularOsc>();
      set_grain_source(*g, shared_tables().default_grain_source);
      osc.state = std::make_unique<OscillatorState>(std::move(g));
      break;
    }
    case OscillatorModel::Noise: {
      NoiseOsc n;
      n.ch[0].rng = 0x9e3779b9u;
      n.ch[1].rng = 0x85ebca6bu;
      n.cached_inputs[0] = std::numeric_limits<float>::quiet_NaN();
      osc.state = std::make_unique<OscillatorState>(n);
      break;
    }
    case OscillatorModel::String:
    case OscillatorModel::Bowed:
    case OscillatorModel::Blown:
    case OscillatorModel::Orchestral: {
      PhysicalOsc ph = new_physical_osc(osc.tag);
      if (ph.model) osc.state = std::make_unique<OscillatorState>(std::move(ph));
      else osc.state = std::make_unique<OscillatorState>(UnavailableOsc{});
      break;
    }
    default: osc.state = std::make_unique<OscillatorState>(UnavailableOsc{}); break;
  }
  set_oscillator_param(osc, "seed", static_cast<float>(seed));
  return osc;
}

bool oscillator_available(const Oscillator& osc) noexcept {
  return osc.state && !std::holds_alternative<UnavailableOsc>(*osc.state);
}

void set_oscillator_param(Oscillator& osc, std::string_view name, float value) noexcept {
  if (!osc.state) return;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, WavetableOsc>) set_wavetable(s, name, value);
        else if constexpr (std::is_same_v<T, AnalogOsc>) set_analog(s, name, value);
        else if constexpr (std::is_same_v<T, CircuitOsc>) set_circuit(s, name, value);
        else if constexpr (std::is_same_v<T, FmOsc>) set_fm(s, name, value);
        else if constexpr (std::is_same_v<T, NoiseOsc>) set_noise(s, name, value);
        else if constexpr (std::is_same_v<T, std::unique_ptr<AdditiveOsc>>) set_additive_param(*s, name, value);
        else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) set_granular_param(*s, name, value);
        else if constexpr (std::is_same_v<T, PhysicalOsc>) set_physical_osc_param(s, name, value);
      },
      *osc.state);
}

namespace {

// The frequency setter and the one-sample renderer of each model state,
// shared by the sample and the block entry points.
template <typename T>
void set_state_frequency(T& s, float hz) noexcept {
  if constexpr (std::is_same_v<T, WavetableOsc>) s.freq_hz = std::max(hz, 0.0F);
  else if constexpr (std::is_same_v<T, AnalogOsc>) s.freq_hz = s.sync_master_hz = std::max(hz, 0.0F);
  else if constexpr (std::is_same_v<T, CircuitOsc>) s.freq_hz = s.sync_master_hz = std::max(hz, 0.1F);
  else if constexpr (std::is_same_v<T, FmOsc>) s.base_hz = hz;
  else if constexpr (std::is_same_v<T, NoiseOsc>) s.freq_hz = hz;
  else if constexpr (std::is_same_v<T, std::unique_ptr<AdditiveOsc>>) s->freq_hz = hz;
  else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) s->freq_hz = hz;
  else if constexpr (std::is_same_v<T, PhysicalOsc>) set_physical_osc_frequency(s, hz);
}

template <typename T>
float render_state_sample(T& s, float sample_rate) noexcept {
  if constexpr (std::is_same_v<T, WavetableOsc>) return render_wavetable(s, sample_rate);
  else if constexpr (std::is_same_v<T, AnalogOsc>) return render_analog(s, sample_rate);
  else if constexpr (std::is_same_v<T, CircuitOsc>) return render_circuit(s, sample_rate);
  else if constexpr (std::is_same_v<T, FmOsc>) return render_fm(s, sample_rate);
  else if constexpr (std::is_same_v<T, NoiseOsc>) return render_noise(s, sample_rate);
  else if constexpr (std::is_same_v<T, std::unique_ptr<AdditiveOsc>>) return render_additive_sample(*s, sample_rate);
  else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) return render_granular_sample(*s, sample_rate);
  else if constexpr (std::is_same_v<T, PhysicalOsc>) return render_physical_osc_sample(s, sample_rate);
  else return 0.0F;
}

template <typename T>
float state_right_out(const T& s) noexcept {
  if constexpr (std::is_same_v<T, NoiseOsc>) return s.right_out;
  else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) return s->right_out;
  else return 0.0F;
}

}  // namespace

void set_oscillator_frequency(Oscillator& osc, float hz) noexcept {
  if (!osc.state) return;
  std::visit([&](auto& s) { set_state_frequency(s, hz); }, *osc.state);
}

float render_oscillator_sample(Oscillator& osc, float sample_rate) noexcept {
  if (!osc.state) return 0.0F;
  return std::visit([&](auto& s) -> float { return render_state_sample(s, sample_rate); }, *osc.state);
}

void render_oscillator_block(Oscillator& osc, const float* hz, std::size_t n, float sample_rate, float* out,
                             float* right) noexcept {
  if (!osc.state) {
    std::fill_n(out, n, 0.0F);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
  if (auto* w = std::get_if<WavetableOsc>(osc.state.get()); w != nullptr) {
    render_wavetable_block(*w, hz, n, sample_rate, out);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
  if (GranularOsc* g = granular_of(osc); g != nullptr) {
    render_granular_block(*g, hz, n, sample_rate, out, right);
    return;
  }
  if (AdditiveOsc* a = additive_of(osc); a != nullptr) {
    render_additive_block(*a, hz, n, sample_rate, out);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
#if defined(__SSE2__)
  if (auto* f = std::get_if<FmOsc>(osc.state.get()); f != nullptr) {
    render_fm_block(*f, hz, n, sample_rate, out);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
#endif
  std::visit(
      [&](auto& s) {
        for (std::size_t j = 0; j < n; ++j) {
          set_state_frequency(s, hz[j]);
          out[j] = render_state_sample(s, sample_rate);
          if (right != nullptr) right[j] = state_right_out(s);
        }
      },
      *osc.state);
}

namespace {

#if defined(__SSE2__)
// The oscillators of model state T (main first) in groups of four lanes,
// when all hold T with the same settings; false, with nothing rendered,
// otherwise.
template <typename T, typename Same, typename Run>
bool run_unison_lanes(Oscillator& main, std::span<Oscillator> copies, const float* hz, const float* const* copy_hz,
                      std::size_t n, float sample_rate, float* out, float* const* copy_out, Same same,
                      Run run) noexcept {
  constexpr std::size_t kMax = 8;
  if (copies.size() + 1 > kMax) return false;
  std::array<T*, kMax> osc{};
  std::array<const float*, kMax> in{};
  std::array<float*, kMax> dst{};
  const auto state = [](Oscillator& o) { return o.state ? std::get_if<T>(o.state.get()) : nullptr; };
  osc[0] = state(main);
  if (osc[0] == nullptr) return false;
  in[0] = hz;
  dst[0] = out;
  for (std::size_t c = 0; c < copies.size(); ++c) {
    osc[c + 1] = state(copies[c]);
    if (osc[c + 1] == nullptr || !same(*osc[0], *osc[c + 1])) return false;
    in[c + 1] = copy_hz[c];
    dst[c + 1] = copy_out[c];
  }
  const std::size_t total = copies.size() + 1;
  for (std::size_t first = 0; first < total; first += 4) {
    const std::size_t k = std::min<std::size_t>(4, total - first);
    run(std::span<T* const>(osc.data() + first, k), std::span<const float* const>(in.data() + first, k), n,
        sample_rate, std::span<float* const>(dst.data() + first, k));
  }
  return true;
}
#endif

}  // namespace

bool render_fm_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                            const float* const* copy_hz, std::size_t n, float sample_rate, float* out,
                            float* const* copy_out) noexcept {
#if defined(__SSE2__)
  return run_unison_lanes<FmOsc>(main, copies, hz, copy_hz, n, sample_rate, out, copy_out, same_fm_setting,
                                 run_fm_lanes);
#else
  (void)main, (void)copies, (void)hz, (void)copy_hz, (void)n, (void)sample_rate, (void)out, (void)copy_out;
  return false;
#endif
}

bool render_analog_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                                const float* const* copy_hz, std::size_t n, float sample_rate, float* out,
                                float* const* copy_out) noexcept {
#if defined(__SSE2__)
  return run_unison_lanes<AnalogOsc>(main, copies, hz, copy_hz, n, sample_rate, out, copy_out, same_analog_setting,
                                     run_analog_lanes);
#else
  (void)main, (void)copies, (void)hz, (void)copy_hz, (void)n, (void)sample_rate, (void)out, (void)copy_out;
  return false;
#endif
}

bool render_wavetable_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                                   const float* const* copy_hz, std::size_t n, float sample_rate, float* out,
                                   float* const* copy_out) noexcept {
#if defined(__SSE2__)
  return run_unison_lanes<WavetableOsc>(main, copies, hz, copy_hz, n, sample_rate, out, copy_out,
                                        same_wavetable_setting, run_wavetable_lanes);
#else
  (void)main, (void)copies, (void)hz, (void)copy_hz, (void)n, (void)sample_rate, (void)out, (void)copy_out;
  return false;
#endif
}

bool render_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                         const float* const* copy_hz, std::size_t n, float sample_rate, float* out,
                         float* const* copy_out) noexcept {
  switch (main.tag) {
    case OscillatorModel::Fm:
      return render_fm_unison_block(main, copies, hz, copy_hz, n, sample_rate, out, copy_out);
    case OscillatorModel::Analog:
      return render_analog_unison_block(main, copies, hz, copy_hz, n, sample_rate, out, copy_out);
    case OscillatorModel::Wavetable:
      return render_wavetable_unison_block(main, copies, hz, copy_hz, n, sample_rate, out, copy_out);
    default: return false;
  }
}

float oscillator_right_out(const Oscillator& osc) noexcept {
  if (!osc.state) return 0.0F;
  return std::visit([](const auto& s) { return state_right_out(s); }, *osc.state);
}

void reset_oscillator_for_note(Oscillator& osc) noexcept {
  if (!osc.state) return;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, WavetableOsc>) {
          s.phase = s.start_phase;
          if (s.scan_mode == 1) s.one_shot = 1;
          s.scan_phase = 0.0F;
          s.direction = 1.0F;
          s.os = OversampleRing{};
        } else if constexpr (std::is_same_v<T, AnalogOsc>) {
          s.phase = s.start_phase;
          s.tri_state = 0.0F;
          s.sub_phase = 0.0F;
          s.sync_phase = 0.0F;
          s.lowpass_state = 0.0F;
        } else if constexpr (std::is_same_v<T, CircuitOsc>) {
          s.ramp = s.start_phase;
          s.discharge = 0.0F;
          s.sub_phase = 0.0F;
          s.sync_phase = 0.0F;
          s.tri_state = 0.0F;
          s.lowpass_state = 0.0F;
          s.drift_walk = 0.0F;
        } else if constexpr (std::is_same_v<T, FmOsc>) {
          for (FmOperator& op : s.ops) {
            op.phase = s.start_phase;
            op.out = 0.0F;
            op.prev_out = 0.0F;
          }
          s.os = OversampleRing{};
        } else if constexpr (std::is_same_v<T, NoiseOsc>) {
          s.ch[0].rng = s.seed_hash | 1u;
          s.ch[1].rng = (s.seed_hash & ~1u) ^ 0x27D4EB2Fu;
          for (NoiseChannel& c : s.ch) {
            c.hp_state = c.band_state = c.tilt_state = 0.0F;
            c.hold_phase = 1.0F;
          }
          s.burst_env = 1.0F;
          s.drift_lfo_phase = 0.0F;
        } else if constexpr (std::is_same_v<T, std::unique_ptr<AdditiveOsc>>) {
          reset_additive_for_note(*s);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) {
          reset_granular_for_note(*s);
        } else if constexpr (std::is_same_v<T, PhysicalOsc>) {
          reset_physical_osc_for_note(s);
        }
      },
      *osc.state);
}

std::shared_ptr<const WavetableSet> build_imported_wavetable(std::span<const float> samples,
                                                             std::uint64_t frame_count) {
  if (frame_count < 1 || samples.size() / kWavetableFrameLen < frame_count) return nullptr;
  float peak = 0.0F;
  const std::size_t n = static_cast<std::size_t>(frame_count) * kWavetableFrameLen;
  for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
  const float scale = peak > 1.0F ? 1.0F / peak : 1.0F;
  std::vector<std::vector<float>> frames(static_cast<std::size_t>(frame_count));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    frames[f].resize(kWavetableFrameLen);
    for (std::size_t j = 0; j < kWavetableFrameLen; ++j) frames[f][j] = samples[f * kWavetableFrameLen + j] * scale;
  }
  return build_wavetable_set(frames, "Custom");
}

AdditiveOsc* additive_of(Oscillator& osc) noexcept {
  if (!osc.state) return nullptr;
  auto* a = std::get_if<std::unique_ptr<AdditiveOsc>>(osc.state.get());
  return a != nullptr ? a->get() : nullptr;
}

GranularOsc* granular_of(Oscillator& osc) noexcept {
  if (!osc.state) return nullptr;
  auto* g = std::get_if<std::unique_ptr<GranularOsc>>(osc.state.get());
  return g != nullptr ? g->get() : nullptr;
}

bool install_grain_source(Oscillator& osc, std::shared_ptr<const GrainSource> source) noexcept {
  GranularOsc* g = granular_of(osc);
  if (g == nullptr || !source) return false;
  set_grain_source(*g, std::move(source));
  return true;
}

bool import_wavetable_set(Oscillator& osc, std::shared_ptr<const WavetableSet> set) noexcept {
  if (!set || !osc.state) return false;
  auto* w = std::get_if<WavetableOsc>(osc.state.get());
  if (w == nullptr) return false;
  w->table = std::move(set);
  w->preset = 255;
  w->frame_position = 0.0F;
  w->smoothed_position = 0.0F;
  return true;
}

}  // namespace kv::synth
