// Monitor room correction, one output channel: a gain, a delay of up to 960
// samples, up to 40 second-order sections and a long FIR run by the
// zero-latency partitioned convolver. A channel is built complete from its
// design on the design job's thread (design_correction_kernel allocates) and
// then run only by the audio thread (process_room_correction allocates
// nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/eq/biquad.hpp"
#include "dsp/linphase/partitioned_convolver.hpp"

namespace kv::dsp {

inline constexpr std::size_t kCorrectionMaxSections = 40;
inline constexpr std::size_t kCorrectionMaxSecondSections = 8;
inline constexpr std::uint64_t kCorrectionMaxDelay = 960;

// One channel's designed correction, as the room acoustics design hands it over.
struct ChannelCorrectionDesign {
    std::vector<BiquadCoeffs> sections;         // normalised (a0 = 1), in processing order
    std::vector<float> fir_taps;                // may be empty
    std::vector<BiquadCoeffs> second_sections;  // kept with the channel, not run
    std::uint64_t delay = 0;                    // samples
    float gain = 1.0f;                          // linear
};

struct CorrectionChannel {
    std::vector<float> delay_ring;  // empty (no delay) or min(delay, 960) + 1 slots
    std::vector<BiquadCoeffs> sections;  // at most 40
    std::vector<BiquadState> section_states;
    std::vector<BiquadCoeffs> second_sections;  // at most 8
    std::vector<BiquadState> second_section_states;
    std::optional<PartitionedConvolver> fir;  // absent when the design has no taps
    std::size_t ring_position = 0;
    float gain = 1.0f;
    // Samples in a row (saturating) that entered the delay ring and the FIR
    // as zero: with the section memories at zero as well, enough of them
    // mean the channel holds nothing but silence. A new channel's memories
    // are empty.
    std::uint64_t quiet_ring_inputs = UINT64_MAX;
    std::uint64_t quiet_fir_inputs = UINT64_MAX;
};

// At most `limit` sections of `sections`, each one with a non-finite
// coefficient, or with a pole outside kMaxPoleRadius (see is_stable),
// replaced by the pass-through section {1, 0, 0, 0, 0}. Allocates.
[[nodiscard]] std::vector<BiquadCoeffs> copy_finite_sections(std::span<const BiquadCoeffs> sections,
                                                             std::size_t limit);

// Builds a ready-to-run channel; non-finite taps become 0 and a non-finite
// gain becomes 1. Allocates: the design job's thread, never the audio thread.
[[nodiscard]] CorrectionChannel design_correction_kernel(const ChannelCorrectionDesign& design);

// One sample through gain, delay, sections and FIR. Real-time safe. When the
// section cascade's output is not finite or beyond kFilterOutputBound, the
// section states are cleared and that sample skips the sections. A
// non-finite input sample enters as 0, so one bad sample cannot fill the FIR's
// kernel length with NaN.
[[nodiscard]] float process_room_correction(CorrectionChannel& channel, float x) noexcept;

}  // namespace kv::dsp
