// A channel's correction in the single-precision form the audio side runs,
// with the cone-excursion model (a short cascade for the excursion meter)
// designed from the box alignment and tuning. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "acoustics/correction/channel_correction.hpp"
#include "dsp/roomcorrect/room_correction.hpp"

namespace kv::acoustics {

// Sections, FIR taps, excursion model, delay and gain; the gain is linear.
using ChannelFilterSet = dsp::ChannelCorrectionDesign;

// Empty for alignment none; normalised to a 0 dB peak over 0.5 Hz .. 0.45 fs.
[[nodiscard]] std::vector<BiquadSection> excursion_model_sections(const ChannelDesign& design, double sample_rate);
[[nodiscard]] ChannelFilterSet build_channel_filter_set(const ChannelDesign& design, double sample_rate);

[[nodiscard]] dsp::BiquadCoeffs to_f32(const BiquadSection& section);

}  // namespace kv::acoustics
