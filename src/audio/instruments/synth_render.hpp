// The built-in synth's sound: once per block the LFO value and the shared
// filter of the voices without a patch, then one sample of every active
// voice per frame (five timbres, voice filter with its envelope, waveshaper,
// amplitude envelope), with the three sums of the frame soft-clipped.
//
// Audio thread only; allocation-free.
#pragma once

#include <array>
#include <cstdint>

#include "audio/instruments/builtin_instruments.hpp"

namespace kv::audio {

// The frame's sums after the soft clip: the synth bus (voices without a
// strip), and the pre- and post-filter scope values.
struct SynthFrameSums {
  float bus = 0.0F;
  float pre_filter = 0.0F;
  float post_filter = 0.0F;
};

// x below 0.7 in magnitude unchanged, else bent towards ±1.
[[nodiscard]] float synth_soft_clip(float x) noexcept;

// The low-pass biquad's coefficients b0 b1 b2 a1 a2, in single precision.
[[nodiscard]] std::array<float, 5> synth_lowpass(float cutoff, float q, float sample_rate) noexcept;

// One band-limited oscillator sample at `phase` (cycles), then the phase
// advanced by frequency / sample rate, keeping its fractional part.
// Waves: 0 sine, 1 saw, 2 and above square.
[[nodiscard]] float polyblep_osc_step(float& phase, float frequency, std::uint8_t wave, float sample_rate) noexcept;

// The LFO value of this block, then the LFO advanced by rate × frames /
// sample rate; the shared filter from the global patch.
[[nodiscard]] SynthBlockState begin_synth_block(SynthInstrument& synth, const SynthParams& params,
                                                std::uint32_t frames) noexcept;

// One sample of every active voice: strip-routed voices leave theirs in
// voice_outputs (0 for the others), the rest go to the bus sum.
[[nodiscard]] SynthFrameSums render_synth_frame(SynthInstrument& synth, const SynthParams& params,
                                                const SynthBlockState& block) noexcept;

}  // namespace kv::audio
