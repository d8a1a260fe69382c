// The offline stretch routines: whole buffers stretched by a constant ratio
// off the audio thread, for the warp render of clips and the pitch bake.
//
// - stretch_phase_vocoder: the streaming stretcher's vocoder run over the
//   whole input at one FFT size, positions taken straight from the ratio;
// - stretch_sola: time-domain splicing of 60 ms segments at the best match,
//   for ratios near 1 and short percussive pieces;
// - stretch_hpss: a median-filter harmonic/percussive split, the harmonic
//   part through the vocoder and the percussive part cut at its onsets and
//   spliced, so attacks stay intact;
// - preserve_formants: puts the unshifted signal's spectral envelope back
//   onto a pitch-shifted signal.
//
// Every routine runs on the caller's (worker) thread, holds no shared state
// and allocates per call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stretch/fft/stretch_fft.hpp"
#include "stretch/streaming/streaming_stretcher.hpp"

namespace kv::stretch {

using ChannelSamples = std::vector<std::vector<float>>;

// Output length of a constant stretch: nearest(L · ratio), at least 1.
[[nodiscard]] std::size_t offline_stretched_length(std::size_t frames, double ratio) noexcept;

// FFT size the offline vocoder uses for a ratio when none is fixed.
[[nodiscard]] std::size_t offline_vocoder_fft_size(double ratio) noexcept;

// One list per channel of offline_stretched_length(L, ratio) frames, L the
// first channel's length. Channels of different lengths, or a fixed FFT size
// that is not a power of two of at least 2, abort.
[[nodiscard]] ChannelSamples stretch_phase_vocoder(const ChannelSamples& channels, double ratio,
                                                   const StretchConfig& config);
[[nodiscard]] std::vector<float> stretch_vocoder_mono(std::span<const float> samples, double ratio,
                                                      const StretchConfig& config);

// Synchronised overlap-add; all channels are cut at the same places.
[[nodiscard]] ChannelSamples stretch_sola(const ChannelSamples& channels, double ratio, std::uint32_t sample_rate);

// One or two channels; more are outside the contract (only the first two
// are stretched).
[[nodiscard]] ChannelSamples stretch_hpss(const ChannelSamples& channels, double ratio, std::uint32_t sample_rate,
                                          const StretchConfig& config);

// Onsets (input frames) the harmonic/percussive stretch cuts the
// percussive part at, from the sum of up to two channels.
[[nodiscard]] std::vector<std::size_t> percussive_onsets(const ChannelSamples& percussive, std::size_t length,
                                                         std::uint32_t sample_rate);

// Harmonic part of the median-filter split, one list per channel (up to
// two), each as long as the first channel. Inputs of at most 4095 frames
// are all percussive: the harmonic part is silence.
[[nodiscard]] ChannelSamples harmonic_part(const ChannelSamples& channels);

// Scratch of spectral_envelope, sized for 2048 points.
struct EnvelopeWork {
    std::vector<float> log_magnitude, work, cepstrum, re, im;
};
[[nodiscard]] EnvelopeWork new_envelope_work();

// Lifter length for a sample rate: 1.5 ms in samples, within [1, 1024].
[[nodiscard]] std::size_t formant_lifter_length(std::uint32_t sample_rate) noexcept;

// True envelope (1025 linear magnitudes) of a 1025-bin magnitude spectrum.
void spectral_envelope(std::span<const float> magnitude, std::size_t lifter, const StretchFftPlan& plan,
                       EnvelopeWork& work, std::span<float> envelope);

// A list as long as `shifted`: its fine structure on the unshifted signal's
// envelope, moved up by `formant_factor` (not finite or ≤ 0: 1.0).
[[nodiscard]] std::vector<float> preserve_formants(std::span<const float> unshifted, std::span<const float> shifted,
                                                   std::uint32_t sample_rate, float formant_factor);

}  // namespace kv::stretch
