// Inter-channel coherence analysis and all-pass phase fit. A
// CoherenceAnalyzer takes stereo frames one at a time; every 512 frames it
// transforms the latest 2048 frames of both channels (one complex transform
// serves both) and updates exponentially smoothed auto- and cross-spectra.
// On request it folds the bins into 40 log bands, weighs each by level and
// coherence, decides which channel leads, and fits up to eight second-order
// all-pass sections to the weighted phase differences by a greedy search.
//
// Runs on the spatial analysis worker; construction allocates, pushes and
// fits do not.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/fft/fft.hpp"

namespace kv::dsp {

inline constexpr std::size_t kCoherenceFftSize = 2048;
inline constexpr std::size_t kCoherenceHop = 512;
inline constexpr std::size_t kCoherenceBins = 1025;
inline constexpr std::size_t kCoherenceBands = 40;
inline constexpr std::size_t kFitCandidates = 20;
inline constexpr std::size_t kMaxAllpassSections = 8;
inline constexpr std::uint32_t kFitEveryBatches = 8;

// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). A fitted
// section has b0 = a2, b1 = a1, b2 = 1, so |H| = 1 everywhere.
struct AllpassSection {
    float b0 = 1.0F;
    float b1 = 0.0F;
    float b2 = 0.0F;
    float a1 = 0.0F;
    float a2 = 0.0F;

    bool operator==(const AllpassSection&) const = default;
};

// A fitted correction as the worker publishes it. Slots beyond `count`
// hold the identity; count 0 with target 0 means no correction.
struct PhaseCorrection {
    std::array<AllpassSection, kMaxAllpassSections> sections{};
    std::uint32_t generation = 0;
    std::uint8_t count = 0;
    std::uint8_t target = 0;  // 1 the first channel, 2 the second (the leading one)
};

// Per-bin display values of the smoothed spectra.
struct CoherenceFrame {
    std::uint32_t generation = 0;
    std::array<float, kCoherenceBins> coherence{};
    std::array<float, kCoherenceBins> phase{};  // radians
    std::array<float, kCoherenceBins> level{};  // dB
};

// The band tables (341 values): centres, their cos/sin tables, the weights,
// phases and fitted phases of the last fit, the candidate centres and the
// rate the tables were made for.
struct CoherenceBands {
    std::array<float, 341> v{};

    [[nodiscard]] float rate() const noexcept { return v[340]; }
};

struct CoherenceAnalyzer {
    FftPlan plan;
    std::vector<float> real_work;
    std::vector<float> imag_work;
    std::vector<float> window;
    std::vector<float> history1;
    std::vector<float> history2;
    std::size_t write_pos = 0;
    std::size_t hop_counter = 0;
    std::size_t filled = 0;
    std::vector<float> sxx, syy, re_sxy, im_sxy;  // 1025 each
    float analysis_rate = 0.0F;
    std::uint32_t frames_analysed = 0;
    float smoothing = 0.0F;
    std::uint32_t frames_since_reset = 0;
    std::uint32_t frames_needed = 0;
    float scale = 0.0F;
    float accumulator_rate = 0.0F;
    PhaseCorrection last_correction{};
    CoherenceBands bands{};
    std::uint32_t fit_counter = 0;
};

// Builds an analyser for `rate` (Hz). Allocates.
[[nodiscard]] CoherenceAnalyzer new_coherence_analyzer(float rate);

// Fills the band tables for `rate`; nothing when they were made for it.
void set_band_bank_rate(CoherenceBands& bands, float rate) noexcept;

// A changed tap rate: restarts the analysis when it also differs from the
// rate the spectra belong to; always re-tables the bands.
void change_coherence_rate(CoherenceAnalyzer& a, float rate) noexcept;

// Pushes one stereo frame; true when an analysis frame ran.
bool push_coherence_frame(CoherenceAnalyzer& a, float x1, float x2) noexcept;

// After a batch of pushes that produced at least one analysis frame: counts
// qualifying batches once 0.75 s of analysis frames have accumulated and
// runs a fit on every 8th. Returns the fit's result when one ran.
[[nodiscard]] std::optional<PhaseCorrection> request_phase_fit(CoherenceAnalyzer& a, float threshold,
                                                               float level_floor_db) noexcept;

// The band statistics and the greedy fit, run unconditionally.
[[nodiscard]] PhaseCorrection fit_phase_correction(CoherenceAnalyzer& a, float threshold,
                                                   float level_floor_db) noexcept;

// Per-bin coherence, phase and level of the smoothed spectra; its
// generation is the frames-analysed count.
void fill_coherence_frame(const CoherenceAnalyzer& a, CoherenceFrame& frame) noexcept;

}  // namespace kv::dsp
