// The offline render of a warped clip (WARP_CLIP): the clip's whole source
// stretched to its target duration and, when asked, shifted in pitch and
// formants, off the audio thread as one blocking job. The algorithm name is
// an opaque front-end choice mapped onto the engine's own methods: plain
// resampling ("tape"), transient-preserving WSOLA ("rubber_band",
// "standard-plucked", "standard-percussion"), the harmonic/percussive
// stretch ("elastique-pro-universal") and the phase vocoder (any other).
//
// SOLA, the phase vocoder, the harmonic/percussive stretch and formant
// preservation are the stretch library's routines; they arrive through
// `OfflineStretchers`. A render that needs one that is not provided fails
// with a clear error instead of returning unprocessed audio.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/mixer/clips/wsola.hpp"
#include "audio/mixer/decoded_audio.hpp"
#include "core/util/result.hpp"

namespace kv::audio {

enum class WarpMethod : std::uint8_t { Tape, Wsola, HarmonicPercussive, PhaseVocoder };

struct WarpMethodChoice {
  WarpMethod method = WarpMethod::PhaseVocoder;
  double onset_guard_ms = 0.0;  // WSOLA only
};

// Exact, case-sensitive comparison of the name.
[[nodiscard]] WarpMethodChoice choose_warp_method(std::string_view algorithm) noexcept;

// Options of the stretch library's offline routines.
struct StretchOptions {
  std::optional<std::uint32_t> fft_size;         // none: chosen from the ratio
  std::optional<std::vector<double>> anchors;    // none: no anchor positions
  float threshold = 3.0F;
  std::array<bool, 3> switches{true, true, false};
};

using ChannelBuffers = std::vector<std::vector<float>>;

// The stretch library's offline routines; each returns one buffer per
// channel given.
struct OfflineStretchers {
  ChannelBuffers (*sola)(const ChannelBuffers& channels, double ratio, double sample_rate) = nullptr;
  ChannelBuffers (*hpss)(const ChannelBuffers& channels, double ratio, double sample_rate,
                         const StretchOptions& options) = nullptr;
  ChannelBuffers (*phase_vocoder)(const ChannelBuffers& channels, double ratio,
                                  const StretchOptions& options) = nullptr;
  std::vector<float> (*vocoder_mono)(std::span<const float> samples, double ratio,
                                     const StretchOptions& options) = nullptr;
  std::vector<float> (*preserve_formants)(std::span<const float> unshifted, std::span<const float> shifted,
                                          double sample_rate, float formant_factor) = nullptr;
};

struct WarpRenderInputs {
  std::optional<double> semitones;
  std::optional<double> formant_shift;  // semitones
  std::string algorithm;
  std::shared_ptr<const DecodedAudio> source;
  double target_seconds = 0.0;
  bool pitch_formants = false;  // the algorithm is exactly "elastique-pro-pitch"
};

// The stretch ratio: target / source duration clamped to [1/32, 32]; 1 for
// a source of at most 1 µs (or a target that is not a number).
[[nodiscard]] double warp_stretch_ratio(double frames, double sample_rate, double target_seconds) noexcept;

// The rendered clip: mono for a mono source, else two interleaved channels
// from the first two, at the source's rate; peak at most 0.999.
[[nodiscard]] core::Result<std::shared_ptr<DecodedAudio>> render_warped_clip(const WarpRenderInputs& inputs,
                                                                             const OfflineStretchers& stretchers);

// Pitch shift of a mono buffer by `semitones`, keeping its length: WSOLA
// by the pitch ratio, then resampled back. Buffers under 2048 samples and
// shifts under 1e-4 semitones come back unchanged; results never exceed
// 0.999. Preserving formants needs the stretch library's routine.
[[nodiscard]] core::Result<std::vector<float>> pitch_shift_buffer(std::span<const float> samples, double semitones,
                                                                  bool preserve_formants, double sample_rate,
                                                                  const OfflineStretchers& stretchers);

// A pitch-shifted signal that is zero outside `samples`, which start at
// `offset`.
struct ShiftedSpan {
  std::size_t offset = 0;
  std::vector<float> samples;
};

// pitch_shift_buffer of a signal that is zero outside its held samples
// (a bake's extracted note), computed only around them: the same values,
// and exactly +0 outside the span. The grain plan still walks the whole
// signal (its positions depend on every earlier grain), without reading it
// where it is silent.
[[nodiscard]] core::Result<ShiftedSpan> pitch_shift_span(const SparseSignal& samples, double semitones,
                                                         bool preserve_formants, double sample_rate,
                                                         const OfflineStretchers& stretchers);

}  // namespace kv::audio
