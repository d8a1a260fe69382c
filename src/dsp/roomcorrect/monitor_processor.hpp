// The monitor output's correction stage as one finished object: both
// channels' correction, the crossfeed (a direct and a cross first-order
// section per side, with their eight filter states) and the mono amount,
// with the latency it adds. Built whole on the design job's thread, handed
// to the audio thread as one command, and freed on the collector.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/eq/biquad.hpp"
#include "dsp/roomcorrect/room_correction.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

// L'' = direct(L') + cross_gain x cross(R'), and the mirror for R''.
struct CrossfeedFilter {
    std::uint32_t enabled = 0;  // 0 or 1
    BiquadCoeffs direct = kPassThroughBiquad;
    BiquadCoeffs cross = kPassThroughBiquad;
    float cross_gain = 0.0f;  // 0..1
    // {s1, s2} of: left direct, left cross, right direct, right cross.
    std::array<float, 8> states{};
};

struct MonitorProcessor {
    CorrectionChannel left;
    CorrectionChannel right;
    CrossfeedFilter crossfeed;
    float mono_amount = 0.0f;  // 0..1: how far each side moves towards (L + R) / 2
    std::uint32_t latency_samples = 0;
};

// One stereo sample through the stage: mono blend, crossfeed, then each
// side's correction. A non-finite input sample enters as 0; a crossfeed
// filter with a non-finite coefficient passes its side through. Real-time
// safe.
[[nodiscard]] StereoSample process_monitor_stage(MonitorProcessor& p, float left, float right) noexcept;

// True when the processor carries an excursion model on either side.
[[nodiscard]] bool has_excursion_model(const MonitorProcessor& p) noexcept;

// One sample of the monitor mains through a side's excursion model (its
// second sections); a result that is not finite clears the model's memory
// and comes back as it is, for the caller to ignore. Real-time safe.
[[nodiscard]] float run_excursion_model(CorrectionChannel& channel, float x) noexcept;

// True while every memory of the processor (crossfeed, sections, excursion
// model, delay ring, FIR history) holds only zeros: silence in then gives
// +0 out and leaves the memories as they are, apart from the ring and
// block positions that skip_quiet_monitor_samples moves.
[[nodiscard]] bool monitor_processor_at_rest(const MonitorProcessor& p) noexcept;

// Moves a processor at rest on by `samples` samples of silence without
// computing them: the ring and block positions and the quiet counts end
// where that many computed samples would leave them. Real-time safe.
void skip_quiet_monitor_samples(MonitorProcessor& p, std::uint64_t samples) noexcept;

}  // namespace kv::dsp
