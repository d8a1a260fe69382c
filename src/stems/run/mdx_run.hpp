// The spectrogram run: one vocal specialist that maps a short-time spectrum
// to the spectrum of its target, over a whole stereo signal. The signal is
// cut into chunks of hop × (dim_t − 1) frames; each chunk's channels go
// through a centred, reflected, periodic-Hann analysis of n_fft points, the
// model maps the first dim_f bins, and the result is overlap-added back with
// the squared-window normalisation. Only the middle of each chunk is kept
// (n_fft/2 frames are trimmed from both sides), so consecutive chunks meet
// without a cross-fade. The output is scaled by the member's "compensate";
// an "invert" member predicts the accompaniment, and the run then returns
// the signal minus the prediction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/util/result.hpp"
#include "stems/run/stem_model.hpp"
#include "stems/session/stem_session.hpp"

namespace kv::stems {

// The sizes a run derives from its settings, computed in checked 64-bit
// arithmetic.
struct MdxGeometry {
    std::uint64_t trim = 0;   // n_fft div 2
    std::uint64_t chunk = 0;  // hop × (dim_t − 1)
    std::uint64_t gen = 0;    // chunk − 2 × trim: frames each chunk delivers
};

// The geometry, or "MDX dim_t too small for n_fft" when a chunk would not
// reach past its two trims (dim_t below 2 and a product that does not fit
// count as that), or "stem model settings out of range: {field}" for an
// n_fft below 2, a dim_f of 0 or above n_fft, a model tensor of more than
// 2^28 values or a chunk of more than 2^31 frames.
[[nodiscard]] core::Result<MdxGeometry> mdx_geometry(const MdxCfg& cfg);

// Progress units of a run over n frames: its chunks; 1 when the settings
// are unusable (the run then fails at once).
[[nodiscard]] std::uint64_t mdx_unit_count(const MdxCfg& cfg, std::uint64_t n) noexcept;

// Runs the member over `signal` (interleaved stereo, n frames; values
// beyond it read as 0) and returns one 2n-value output. The cancel flag is
// looked at before each chunk; `progress` is called after each. A model
// output shorter than its input is "model output too small: {} (expected
// {})".
[[nodiscard]] core::Result<std::vector<std::vector<float>>> run_mdx_model(
    SessionCache& cache, const StemModel& model, std::span<const float> signal, std::uint64_t n,
    const std::atomic<bool>& cancel, const std::function<void()>& progress);

}  // namespace kv::stems
