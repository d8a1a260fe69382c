// Phase alignment, the EQ effect's first stage. Per stereo sample it
// measures how transient four frequency regions are (below 200 Hz, 200 to
// 1200 Hz, 1200 to 5000 Hz, above 5000 Hz; 0 steady, 1 a fresh attack), and
// it runs the all-pass cascade the spatial worker fitted on the leading
// channel, mixed in by the glided depth and pulled back while the signal is
// transient so attacks keep their shape.
//
// Runs on the thread that processes the EQ; allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "dsp/analysis/coherence.hpp"
#include "dsp/eq/biquad.hpp"

namespace kv::dsp {

inline constexpr std::size_t kPhaseAlignRegions = 4;
inline constexpr std::size_t kPhaseAlignCrossovers = 3;

struct EnvelopeFollower {
    float fast = 0.0F;
    float slow = 0.0F;
    float fast_attack = 0.0F;   // 0.5 ms
    float fast_release = 0.0F;  // 20 ms
    float slow_attack = 0.0F;   // 10 ms
    float slow_release = 0.0F;  // 120 ms
    std::uint8_t initialised = 0;
};

// A 4th-order Linkwitz-Riley split: each path is its Butterworth section run
// twice with its own states.
struct Crossover {
    std::array<BiquadState, 2> low_states{};
    std::array<BiquadState, 2> high_states{};
    BiquadCoeffs low{};
    BiquadCoeffs high{};
    float freq = 0.0F;
    float rate = 0.0F;
};

struct PhaseAlignStage {
    std::array<EnvelopeFollower, kPhaseAlignRegions> followers{};
    std::array<Crossover, kPhaseAlignCrossovers> left{};
    std::array<Crossover, kPhaseAlignCrossovers> right{};
    std::array<float, kPhaseAlignRegions> region_energy{};
    std::array<float, kPhaseAlignRegions> energy_coeffs{};
    std::array<float, kPhaseAlignRegions> transient{};  // read by the EQ effect
    float setup_rate = 0.0F;
    std::array<BiquadState, kMaxAllpassSections> allpass_states{};
    std::array<AllpassSection, kMaxAllpassSections> sections{};
    std::uint32_t generation = 0;
    std::uint8_t count = 0;
    std::uint8_t target = 0;  // 0 none, 1 left, 2 right
    float depth = 0.0F;
    float depth_glide = 0.0F;
    float rate = 0.0F;  // 0 forces a set-up on the first call
};

struct PhaseAlignParams {
    float depth = 0.0F;
    float sensitivity = 0.5F;
    std::uint8_t on = 0;
};

// Sets up the crossovers, followers and energy coefficients for `rate` and
// clears the measurement; the all-pass cascade, its states and the depth
// are kept.
void new_low_split_filters(PhaseAlignStage& stage, float rate) noexcept;

// One stereo sample; returns (L, R) with at most the target channel changed.
[[nodiscard]] std::pair<float, float> process_phase_align(PhaseAlignStage& stage, float left, float right,
                                                          const PhaseAlignParams& params, float rate) noexcept;

// Installs a correction unless it is older than the installed one; the
// all-pass states carry on, so a new fit continues without a reset.
void install_phase_correction(PhaseAlignStage& stage, const PhaseCorrection& correction) noexcept;

}  // namespace kv::dsp
