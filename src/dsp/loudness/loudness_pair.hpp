// Two or four strips' loudness meters fed in one pass: each K-weighting
// filter's recursion is a chain of dependent steps, so one meter leaves most
// of the vector unit idle; two side by side take about the time of one, and
// four on AVX2 lanes about the time of two.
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

// One meter with the two channels it is fed.
struct LoudnessFeed {
    LoudnessMeter* meter = nullptr;
    std::span<const float> left;
    std::span<const float> right;
};

// Does to each of four meters exactly what measure_block_loudness does with
// the same arguments. Real-time safe.
void measure_block_loudness_four(std::span<const LoudnessFeed, 4> feeds, std::size_t n, float sample_rate);

}  // namespace kv::dsp
