// The phase-vocoder frame steps shared by every vocoder in the stretch
// library: one reference spectrum for all channels, analysis (magnitudes,
// phases, true phase advance, transient score), phase reset on transients,
// phase propagation with identity phase locking to the nearest peak, and the
// per-bin rotation that turns analysis into synthesis spectra, with a
// controlled random phase spread for noisy bins.
//
// Every array has K + 1 entries (bins 0..K, K = N/2 for an N-point FFT).
// Nothing here allocates except new_phase_diffuser; the steps may run on the
// audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::stretch {

// Diffusion state of one stream (or one offline run).
struct PhaseDiffuser {
    std::vector<float> ramp;      // frequency weight per bin, for ramp_bins
    std::vector<float> tonality;  // per peak of the current frame
    std::vector<float> amount;    // per bin of the current frame
    std::vector<float> gain_table;  // 65 entries: energy compensation by amount
    std::size_t ramp_bins = ~std::size_t{0};  // none yet
    std::uint32_t hop_counter = 0;            // seeds the random phases
};

// Any thread; allocates for k + 1 bins.
[[nodiscard]] PhaseDiffuser new_phase_diffuser(std::size_t k);

// Per-channel spectra (`re[c]`, `im[c]`, c < channels) → one reference
// spectrum, so every channel gets the same phase correction.
void combine_channel_spectra(std::span<const std::span<const float>> re, std::span<const std::span<const float>> im,
                             std::size_t channels, std::size_t k, std::span<float> reference_re,
                             std::span<float> reference_im) noexcept;

// The analysis memory the frame steps carry from frame to frame.
struct AnalysisMemory {
    std::span<float> prev_phase;
    std::span<float> expected_advance;  // k · 2π · d / N for the frame's hop d
    std::span<float> prev_magnitude;
};

// What analyze_frame writes for one frame.
struct FrameAnalysis {
    std::span<float> magnitude;
    std::span<float> analysis_phase;
    std::span<float> true_advance;
    std::span<float> flux;
};

// Fills `out` from the reference spectrum and updates the memory; returns
// the transient score (high-frequency-weighted positive flux over level).
float analyze_frame(std::span<const float> reference_re, std::span<const float> reference_im, std::size_t k,
                    const AnalysisMemory& memory, const FrameAnalysis& out) noexcept;

// On a transient: rising bins take their analysis phase, the others advance
// by true_advance · x.
void reset_transient_phases(std::size_t k, const FrameAnalysis& frame, std::span<float> synth_phase,
                            float x) noexcept;

// Advances every phase by true_advance · x, then locks each bin to its
// nearest peak (hard, or Gaussian-weighted with `sharpness` = 1/width²).
// Fills `peaks` (room for k + 1) and returns their count.
std::size_t propagate_phases(std::size_t k, const FrameAnalysis& frame, std::span<float> synth_phase,
                             std::span<std::size_t> peaks, float x, bool soft, float sharpness) noexcept;

// The per-bin complex factor from analysis to synthesis phase, with the
// diffusion `amount` (0 = none) spread over non-tonal bins.
void phase_rotation(PhaseDiffuser& diffuser, std::size_t k, std::span<const float> magnitude,
                    std::span<const float> synth_phase, std::span<const float> analysis_phase,
                    std::span<const std::size_t> peaks, std::size_t peak_count, float amount,
                    std::span<float> rotation_cos, std::span<float> rotation_sin) noexcept;

}  // namespace kv::stretch
