// The NMF pitch analysis: every note owns twelve harmonic partials at fixed
// bins (spread by a small Gaussian) with free per-frame amplitudes, fitted
// to the front end's magnitude spectrogram by multiplicative updates; the
// result is each note's modelled power spectrogram. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/pitch/pitch_notes.hpp"

namespace kv::server {

inline constexpr std::size_t kMaxAnalyzeNotes = 1024;
inline constexpr std::uint64_t kMaxAnalyzeValues = std::uint64_t{1} << 25;

struct PitchAnalysisInput {
    std::uint32_t request_id = 0;
    std::vector<float> spectro;
    std::uint64_t frames = 0;
    std::uint64_t bins = 0;
    float bin_hz = 0.0F;
    std::uint64_t iters = 24;
    std::vector<core::PitchAnalyzeNote> notes;
};

// Partial bins of one note (12 entries, −1 when absent).
[[nodiscard]] std::vector<std::int64_t> note_partial_bins(const core::PitchAnalyzeNote& note, float bin_hz,
                                                          std::uint64_t bins);

// The fitted power, notes × frames × bins values, note-major.
[[nodiscard]] std::vector<float> fit_note_power(const PitchAnalysisInput& input);

// The "PITCH_ANALYZE_RESULT" text.
[[nodiscard]] std::string pitch_analysis_event_text(const PitchAnalysisInput& input, std::span<const float> power);

}  // namespace kv::server
