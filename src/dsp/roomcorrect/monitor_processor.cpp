// The monitor-path processor: mono blend, crossfeed and per-side correction.
#include "dsp/roomcorrect/monitor_processor.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/sample_guard.hpp"

namespace kv::dsp {

namespace {

// One first-order (or any second-order) crossfeed section, its two memories
// at `s`; the same operations as process_biquad, memory flush included.
float crossfeed_section(const BiquadCoeffs& c, float* s, float x) noexcept {
    BiquadState state{s[0], s[1]};
    const float y = process_biquad(c, state, x);
    s[0] = state.s1;
    s[1] = state.s2;
    return y;
}

bool states_zero(const std::vector<BiquadState>& states) noexcept {
    return std::all_of(states.begin(), states.end(),
                       [](const BiquadState& s) { return s.s1 == 0.0f && s.s2 == 0.0f; });
}

// Inputs that a convolver must have heard as zeros before everything it
// holds (head history, block input and output, the previous block and every
// spectrum of the delay line) is zero: a block for the head, one for the
// block being gathered, one for the previous block, one per partition, and
// one to spare.
std::uint64_t fir_settle_samples(const PartitionedConvolver& c) noexcept {
    const std::uint64_t partitions = c.tail ? c.tail->active_partitions : 0;
    return (partitions + 4) * kConvolverBlock;
}

bool channel_at_rest(const CorrectionChannel& ch) noexcept {
    if (!states_zero(ch.section_states) || !states_zero(ch.second_section_states)) return false;
    if (ch.delay_ring.size() >= 2 && ch.quiet_ring_inputs < ch.delay_ring.size()) return false;
    return !ch.fir || ch.quiet_fir_inputs >= fir_settle_samples(*ch.fir);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

void skip_channel(CorrectionChannel& ch, std::uint64_t n) noexcept {
    if (ch.delay_ring.size() >= 2) {
        ch.ring_position = static_cast<std::size_t>((ch.ring_position + n % ch.delay_ring.size()) % ch.delay_ring.size());
    }
    ch.quiet_ring_inputs = saturating_add(ch.quiet_ring_inputs, n);
    if (!ch.fir) return;
    PartitionedConvolver& c = *ch.fir;
    c.head_write_position = static_cast<std::size_t>((c.head_write_position + n) % kConvolverBlock);
    if (c.tail) {
        // Every block that would have completed wrote a zero spectrum into
        // the next slot and produced zeros: only the positions move.
        const std::uint64_t total = c.block_position + n;
        const std::uint64_t blocks = total / kConvolverBlock;
        c.block_position = static_cast<std::size_t>(total % kConvolverBlock);
        const std::size_t active = std::max<std::size_t>(c.tail->active_partitions, 1);
        c.tail->current_slot = static_cast<std::size_t>((c.tail->current_slot + blocks % active) % active);
    }
    ch.quiet_fir_inputs = saturating_add(ch.quiet_fir_inputs, n);
}

}  // namespace

StereoSample process_monitor_stage(MonitorProcessor& p, float l, float r) noexcept {
    // The crossfeed has memory: a bad sample enters as 0.
    l = finite_or_zero(l);
    r = finite_or_zero(r);
    if (p.mono_amount > 0.0f) {
        const float m = (l + r) / 2.0f;
        l = l + (m - l) * p.mono_amount;
        r = r + (m - r) * p.mono_amount;
    }
    if (p.crossfeed.enabled == 1) {
        CrossfeedFilter& x = p.crossfeed;
        // A coefficient gone non-finite would fill the memories with NaN:
        // such a filter passes its input through instead.
        const BiquadCoeffs& direct = is_finite(x.direct) ? x.direct : kPassThroughBiquad;
        const BiquadCoeffs& cross = is_finite(x.cross) ? x.cross : kPassThroughBiquad;
        const float gain = std::isfinite(x.cross_gain) ? x.cross_gain : 0.0f;
        const float direct_l = crossfeed_section(direct, &x.states[0], l);
        const float cross_l = crossfeed_section(cross, &x.states[2], l);
        const float direct_r = crossfeed_section(direct, &x.states[4], r);
        const float cross_r = crossfeed_section(cross, &x.states[6], r);
        l = direct_l + gain * cross_r;
        r = direct_r + gain * cross_l;
    }
    return {process_room_correction(p.left, l), process_room_correction(p.right, r)};
}

bool has_excursion_model(const MonitorProcessor& p) noexcept {
    return !p.left.second_sections.empty() || !p.right.second_sections.empty();
}

float run_excursion_model(CorrectionChannel& ch, float x) noexcept {
    float y = finite_or_zero(x);
    for (std::size_t i = 0; i < ch.second_sections.size(); ++i) {
        y = process_biquad(ch.second_sections[i], ch.second_section_states[i], y);
    }
    if (!std::isfinite(y)) {
        std::fill(ch.second_section_states.begin(), ch.second_section_states.end(), BiquadState{});
    }
    return y;
}

bool monitor_processor_at_rest(const MonitorProcessor& p) noexcept {
    if (p.crossfeed.enabled == 1 &&
        !std::all_of(p.crossfeed.states.begin(), p.crossfeed.states.end(), [](float s) { return s == 0.0f; })) {
        return false;
    }
    return channel_at_rest(p.left) && channel_at_rest(p.right);
}

void skip_quiet_monitor_samples(MonitorProcessor& p, std::uint64_t samples) noexcept {
    skip_channel(p.left, samples);
    skip_channel(p.right, samples);
}

}  // namespace kv::dsp
