// The wavetable oscillator: frames read at a band-limited level, scanned and
// crossfaded, the phase warped, bent and made asymmetric, rendered 2x
// oversampled; sample by sample and in blocks.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string_view>
#include <vector>

#include "synth/detail/wavetable_run.hpp"

#include "synth/detail/lanes.hpp"
#include "synth/detail/oscillator_families.hpp"
#include "synth/detail/oscillator_kernels.hpp"
#include "synth/osc/oscillator.hpp"
#include "synth/osc/param_values.hpp"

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
using detail::os_push;
using detail::os_decimate;
using detail::kOsRunMax;
using detail::os_push_decimate_block;
using detail::wrap01;
using detail::update_band_level;
using detail::update_morph;
using detail::oversampled;
using detail::WavetableRows;
using detail::WavetableRun;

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

// Always inline: it runs every sample of the sample and block renders.
[[gnu::always_inline]] inline void advance_scan(WavetableOsc& w, float sample_rate) noexcept {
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

}  // namespace

namespace detail {

float render_wavetable(WavetableOsc& w, float sample_rate) noexcept {
  advance_scan(w, sample_rate);
  const float s = std::min(0.5F, std::clamp(w.freq_hz / sample_rate, 0.0F, 0.5F) * w.warp_factor);
  if (w.warp_factor <= 1.001F) return wavetable_sample(w, sample_rate, s);
  os_push(w.os, wavetable_sample(w, 2.0F * sample_rate, s));
  os_push(w.os, wavetable_sample(w, 2.0F * sample_rate, s));
  return os_decimate(w.os);
}

}  // namespace detail

namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace {

void update_warp(WavetableOsc& w) noexcept {
  float g = w.warp * 3.0F + 1.0F;
  if (std::fabs(w.asym) > 0.001F) g *= std::pow(4.0F, std::fabs(w.asym));
  if (std::fabs(w.bend) > 0.001F) g *= std::max(std::fabs(w.bend + 1.0F), std::fabs(1.0F - 2.0F * w.bend));
  w.warp_factor = g;
}

}  // namespace

namespace detail {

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

}  // namespace detail

}  // namespace kv::synth
