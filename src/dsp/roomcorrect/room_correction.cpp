// Monitor room correction stage.
#include "dsp/roomcorrect/room_correction.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/sample_guard.hpp"

namespace kv::dsp {

std::vector<BiquadCoeffs> copy_finite_sections(std::span<const BiquadCoeffs> sections,
                                               std::size_t limit) {
    const std::size_t count = std::min(limit, sections.size());
    std::vector<BiquadCoeffs> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(is_stable(sections[i]) ? sections[i] : kPassThroughBiquad);
    }
    return out;
}

CorrectionChannel design_correction_kernel(const ChannelCorrectionDesign& design) {
    CorrectionChannel ch;
    ch.sections = copy_finite_sections(design.sections, kCorrectionMaxSections);
    ch.section_states.assign(ch.sections.size(), BiquadState{});
    if (design.delay != 0) {
        ch.delay_ring.assign(static_cast<std::size_t>(std::min(design.delay, kCorrectionMaxDelay)) + 1, 0.0f);
    }
    ch.ring_position = 0;
    if (!design.fir_taps.empty()) {
        std::vector<float> taps = design.fir_taps;
        for (float& t : taps) {
            if (!std::isfinite(t)) t = 0.0f;
        }
        ch.fir = new_partitioned_convolver(taps);
    }
    ch.second_sections = copy_finite_sections(design.second_sections, kCorrectionMaxSecondSections);
    ch.second_section_states.assign(ch.second_sections.size(), BiquadState{});
    ch.gain = std::isfinite(design.gain) ? design.gain : 1.0f;
    return ch;
}

float process_room_correction(CorrectionChannel& ch, float x) noexcept {
    // Delay, sections and FIR all have memory: a bad sample enters as 0.
    x = finite_or_zero(x) * ch.gain;
    ch.quiet_ring_inputs = x == 0.0f ? ch.quiet_ring_inputs + (ch.quiet_ring_inputs != UINT64_MAX) : 0;
    // The sample read back was written ring length - 1 samples earlier.
    if (ch.delay_ring.size() >= 2) {
        ch.delay_ring[ch.ring_position] = x;
        ch.ring_position = (ch.ring_position + 1) % ch.delay_ring.size();
        x = ch.delay_ring[ch.ring_position];
    }
    float y = x;
    for (std::size_t i = 0; i < ch.sections.size(); ++i) {
        y = process_biquad(ch.sections[i], ch.section_states[i], y);
    }
    // The sections were checked for stability, but this stage sits right
    // before the speakers: a runaway is cleared, never played.
    if (!within_output_bound(y)) {
        std::fill(ch.section_states.begin(), ch.section_states.end(), BiquadState{});
        y = x;
    }
    if (ch.fir) {
        ch.quiet_fir_inputs = y == 0.0f ? ch.quiet_fir_inputs + (ch.quiet_fir_inputs != UINT64_MAX) : 0;
        y = convolve_sample(*ch.fir, y);
    }
    return y;
}

}  // namespace kv::dsp
