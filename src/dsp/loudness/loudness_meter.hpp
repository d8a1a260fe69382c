// Integrated loudness of a track strip in LUFS: BS.1770 K-weighting with
// consecutive 100 ms gating blocks and a relative gate applied as blocks
// arrive (against the running mean), not in a second pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::dsp {

// Direct form I biquad with its memories.
struct KWeightSection {
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
};

// As a strip creates it: every field 0 except the block length and the
// integrated value; the stored rate 0 makes the first call design filters.
struct LoudnessMeter {
    double block_sum_left = 0.0;
    double block_sum_right = 0.0;
    double gated_sum = 0.0;
    std::uint64_t gated_count = 0;
    double relative_sum = 0.0;
    std::uint64_t relative_count = 0;
    float sample_rate = 0.0f;
    KWeightSection left_shelf;
    KWeightSection left_highpass;
    KWeightSection right_shelf;
    KWeightSection right_highpass;
    std::uint32_t block_position = 0;
    std::uint32_t block_length = 4800;
    float integrated = -100.0f;
};

// Feeds n stereo samples (both spans must hold n; only what both hold is
// read) and returns the integrated loudness, never below -100. Designs the
// filters first when the rate differs from the stored one. Real-time safe.
float measure_block_loudness(LoudnessMeter& meter, std::span<const float> left,
                             std::span<const float> right, std::size_t n, float sample_rate);

// Transport start: sums, counts, filter memories and block position to 0,
// integrated to -100; coefficients, rate and block length stay. Real-time safe.
void reset_loudness_meter(LoudnessMeter& meter);

}  // namespace kv::dsp
