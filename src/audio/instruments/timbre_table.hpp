// Reading the built-in synth's wave tables: the band-limited timbre table
// (8 shapes × 10 octave bands × 2048 samples, built by build_timbre_table)
// with a morph between neighbouring shapes, and the plain sine cycle.
// Audio thread; reads only.
#pragma once

#include <cstdint>
#include <span>

namespace kv::audio {

// Band for an oscillator frequency f: min(9, trunc(max(0, log2(max(f, 1) / 20)))).
[[nodiscard]] std::uint8_t timbre_band_for(float frequency) noexcept;

// One sample of the morphed (0..1 over the 8 shapes), band-limited wave at
// `phase` cycles; bands above 9 read band 9.
[[nodiscard]] float sample_timbre_table(std::span<const float> table, float morph, std::uint8_t band,
                                        float phase) noexcept;

// One sample of the 2048-point sine cycle at `phase` cycles.
[[nodiscard]] float sample_sine_cycle(std::span<const float> sine, float phase) noexcept;

}  // namespace kv::audio
