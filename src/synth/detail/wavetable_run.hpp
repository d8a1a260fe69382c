// The running state and reads of a wavetable oscillator's block, shared by
// its block render and its unison lanes: the band level and morph
// coefficient kept for their arguments, the rows a run reads, and the run
// of phases, crossfades, levels and frame pairs between the stepping and the
// reads.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "synth/detail/oscillator_kernels.hpp"
#include "synth/osc/oscillator.hpp"

namespace kv::synth::detail {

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

// The morph coefficient, kept for its setting and rate.
inline void update_morph(WavetableOsc& w, float sample_rate) noexcept {
  if (!(w.morph_smooth == w.morph_key && sample_rate == w.morph_rate)) {
    w.morph_key = w.morph_smooth;
    w.morph_rate = sample_rate;
    w.morph_k = w.morph_smooth > 0.001F ? 1.0F / (w.morph_smooth * 0.1F * sample_rate + 1.0F) : 1.0F;
  }
}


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

// A run's shaped phases and table reads, four at a time where neighbouring
// reads share their rows, then the decimator over the run.
void read_wavetable_run(WavetableOsc& w, WavetableRows& rows, const WavetableRun& run, std::size_t m,
                        float* out) noexcept;

}  // namespace kv::synth::detail
