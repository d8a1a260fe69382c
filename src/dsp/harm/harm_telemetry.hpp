// The harmonizer's telemetry record: the values a harmonizer tap frame
// carries (detected pitch, key, voices, the capture rings, peaks and the
// vocoder's band levels), filled from the harmonizer's state.
//
// Real-time safe: reads the state and writes the caller's span; no
// allocation. Called on the thread that renders the harmonizer, between
// blocks.
#pragma once

#include <cstddef>
#include <span>

#include "dsp/harm/harmonizer.hpp"

namespace kv::dsp {

// 12 header values, 4 per voice, 11 rings of 128, two peaks, 32 band levels.
inline constexpr std::size_t kHarmTelemetryValues = 12 + 4 * kHarmVoices + 11 * kHarmVizRing + 2 + kVocoderMaxBands;

// Writes the record into the first kHarmTelemetryValues of `out` (nothing
// when `out` is shorter).
void harm_telemetry(const Harmonizer& h, std::span<float> out) noexcept;

}  // namespace kv::dsp
