// Harmonic note extraction for the pitch bake: one note's partials taken out
// of one channel with a time-varying soft spectral mask built around the
// note's expected harmonics, and a pitch-shifted, gain-scaled replacement.
// Pure functions of their inputs; any number run at once on worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::server {

// Settings of one extraction; sanitised when the extraction starts.
struct HarmonicExtractConfig {
    std::size_t fft_size = 4096;
    std::size_t hop = 1024;
    std::size_t max_harmonics = 0;  // 0 (or 96 and more): 96
    float sample_rate = 48000.0F;
    float inharmonicity = 0.0F;
    float tolerance_cents = 45.0F;
    float min_tolerance_bins = 1.5F;
    float residual_weight = 1.0F;
    float mask_floor = 0.006F;
    float neighbour_limit = 2.0F;
    float release_ms = 25.0F;
    float transient_hold_ms = 45.0F;
    float onset_ratio = 1.7F;
    bool blackman_harris = false;
};

// The bake's settings for a source of this sample rate.
[[nodiscard]] HarmonicExtractConfig bake_extract_config(std::uint32_t sample_rate) noexcept;

// One edited note, widened from the command's record.
struct BakeNote {
    std::vector<float> contour;
    std::uint64_t start_sample = 0;
    std::uint64_t end_sample = 0;
    float f0_hz = 0.0F;
    float semitones = 0.0F;
    float gain = 1.0F;
    float formant = 1.0F;
};

// The power-of-two transform of the extraction: bit-reversal table and
// per-stage twiddles (computed in double).
struct PitchFftPlan {
    std::size_t n = 0;
    std::vector<std::uint32_t> rev;
    std::vector<float> cos_table, sin_table;  // n − 1 each, stage after stage
};
[[nodiscard]] PitchFftPlan new_pitch_fft_plan(std::size_t n);

// In place; sign +1 forward (e^(−2πi·jk/n)), −1 inverse without scaling.
// Slices shorter than the plan are left alone.
void pitch_fft_transform(const PitchFftPlan& plan, std::span<float> re, std::span<float> im, int sign) noexcept;

// Sanitised copy of a configuration (the sizes and limits in force).
[[nodiscard]] HarmonicExtractConfig sanitise_extract_config(const HarmonicExtractConfig& config) noexcept;

struct ExtractedNote {
    std::vector<float> extracted;
    std::vector<float> replacement;
};

// Both vectors as long as `samples` (empty for an empty channel).
[[nodiscard]] ExtractedNote extract_note_harmonics(std::span<const float> samples, const BakeNote& note,
                                                   const HarmonicExtractConfig& config, bool preserve_formants);

// The same extraction held only where it can be non-zero: `extracted`
// from extracted_first on, `replacement` from replacement_first on, both
// within a channel of `length` samples. Outside them the whole-length
// extracted part is +0 and the replacement is `outside` (+0, or −0 for a
// negative gain). Equal to extract_note_harmonics sample for sample; its
// cost follows the note's length, not the channel's (the analysis still
// runs from the channel's start to the note's end, for the mask's memory).
struct NoteSpan {
    std::size_t length = 0;
    std::size_t extracted_first = 0;
    std::vector<float> extracted;
    std::size_t replacement_first = 0;
    std::vector<float> replacement;
    float outside = 0.0F;
};
[[nodiscard]] NoteSpan extract_note_span(std::span<const float> samples, const BakeNote& note,
                                         const HarmonicExtractConfig& config, bool preserve_formants);

// y[j] += replacement[j] − extracted[j] over the whole channel, as the
// whole-length vectors would add it.
void add_note_span(std::span<float> y, const NoteSpan& note) noexcept;

// One channel baked: every edited note's harmonic part out and its
// replacement in, in note order; non-finite results become 0. No notes:
// the channel unchanged.
[[nodiscard]] std::vector<float> bake_channel(std::vector<float> x, const std::vector<BakeNote>& notes,
                                              std::uint32_t rate, bool preserve_formants);

// Bake workers: how many notes of one channel run at once.
[[nodiscard]] std::size_t pitch_bake_workers() noexcept;

}  // namespace kv::server
