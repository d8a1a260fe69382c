// Two strips' loudness meters fed in one pass: each K-weighting filter's
// recursion is a chain of dependent steps, so one meter leaves most of the
// vector unit idle; two side by side take about the time of one.
#pragma once

#include <cstddef>
#include <span>

#include "dsp/loudness/loudness_meter.hpp"

namespace kv::dsp {

// Does to each meter exactly what measure_block_loudness does with the
// same arguments (meters at different points of their gating blocks are
// simply fed one after the other). Real-time safe.
void measure_block_loudness_pair(LoudnessMeter& a, std::span<const float> a_left, std::span<const float> a_right,
                                 LoudnessMeter& b, std::span<const float> b_left, std::span<const float> b_right,
                                 std::size_t n, float sample_rate);

}  // namespace kv::dsp
