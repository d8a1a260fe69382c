// Impulse-response convolver run sample by sample (cabinet responses of the
// amplifier and pedal models, the synth engine's effect rack). The response is
// split three ways so long responses cost little and nothing adds latency:
// the first b taps run directly as an FIR, taps b..1023 run in blocks of b
// (the middle stage), taps from 1024 on in blocks of 1024 (the tail stage).
// Each block stage starts exactly where its block length says, so its one
// block of delay is already part of the response.
//
// Building allocates (set-up threads only); processing and reset allocate
// nothing and may run on the audio thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/util/result.hpp"
#include "dsp/fft/fft.hpp"

namespace kv::dsp {

// Length of the tail stage's blocks, and the tap at which the tail starts.
inline constexpr std::size_t kIrTailBlock = 1024;

// One uniformly partitioned overlap-save stage of block length B (FFT 2B).
struct ConvolverStage {
    FftPlan plan;                     // 2B points
    std::size_t block_length = 0;     // B
    std::size_t partitions = 0;       // P = ceil(taps / B)
    std::vector<float> partition_re;  // P x 2B spectra of the zero-padded partitions
    std::vector<float> partition_im;
    std::vector<float> input_re;  // delay line, P x 2B
    std::vector<float> input_im;
    std::vector<float> previous;  // B
    std::vector<float> work_re;   // 2B
    std::vector<float> work_im;
    std::vector<float> acc_re;  // 2B
    std::vector<float> acc_im;
    std::size_t current_slot = 0;
};

struct IrConvolver {
    std::vector<float> head_taps;   // first H = min(b, n) taps
    std::size_t head_length = 0;    // H
    std::vector<float> history;     // doubled ring, 2L, L = max(H, 1)
    std::size_t history_length = 1; // L
    std::size_t write_position = 0;
    std::optional<ConvolverStage> middle;  // taps b .. min(n, 1024) - 1, block b
    std::vector<float> middle_input;       // b
    std::vector<float> middle_output;      // b
    std::size_t middle_position = 0;
    std::optional<ConvolverStage> tail;  // taps 1024 .. n - 1, block 1024
    std::vector<float> tail_input;       // 1024
    std::vector<float> tail_output;      // 1024
    std::size_t tail_position = 0;
    std::size_t block_length = 0;  // b
};

// Builds a convolver for `response` with head/middle block length `block`,
// which must be a power of two ("block must be a power of two" otherwise).
// Allocates.
[[nodiscard]] core::Result<IrConvolver> new_convolver(std::span<const float> response,
                                                      std::size_t block);

// Consumes one full input block of the stage's block length and writes the
// stage's output for the next block period into `output` (replacing it).
// Non-finite input samples enter as 0. Real-time safe.
void convolver_process_block(ConvolverStage& stage, std::span<const float> input,
                             std::span<float> output) noexcept;

// Clears every buffer and position (the response stays). Real-time safe.
void reset_convolver(IrConvolver& conv) noexcept;

// One input sample; returns one output sample. A non-finite input sample
// enters as 0. Real-time safe.
[[nodiscard]] float fir_process_sample(IrConvolver& conv, float x) noexcept;

}  // namespace kv::dsp
