// Impulse-response convolver: direct head, b-block middle stage, 1024-block
// tail stage.
#include "dsp/convolution/ir_convolver.hpp"

#include <algorithm>
#include <cstring>

#include "dsp/linphase/detail/overlap_save.hpp"
#include "dsp/sample_guard.hpp"

namespace kv::dsp {
namespace {

using v4f = float __attribute__((vector_size(16)));

[[nodiscard]] inline v4f load4(const float* p) noexcept {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Four lanes at a time with a scalar tail.
[[nodiscard]] float dot(const float* a, const float* b, std::size_t n) noexcept {
    v4f acc{0.0f, 0.0f, 0.0f, 0.0f};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) acc += load4(a + i) * load4(b + i);
    float y = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; i < n; ++i) y += a[i] * b[i];
    return y;
}

[[nodiscard]] ConvolverStage new_stage(std::span<const float> taps, std::size_t block) {
    ConvolverStage s;
    const std::size_t f = 2 * block;
    s.plan = new_fft_plan(f);
    s.block_length = block;
    s.partitions = std::max<std::size_t>((taps.size() + block - 1) / block, 1);
    s.partition_re.assign(s.partitions * f, 0.0f);
    s.partition_im.assign(s.partitions * f, 0.0f);
    s.input_re.assign(s.partitions * f, 0.0f);
    s.input_im.assign(s.partitions * f, 0.0f);
    s.previous.assign(block, 0.0f);
    s.work_re.assign(f, 0.0f);
    s.work_im.assign(f, 0.0f);
    s.acc_re.assign(f, 0.0f);
    s.acc_im.assign(f, 0.0f);
    for (std::size_t i = 0; i < s.partitions; ++i) {
        const std::size_t start = std::min(i * block, taps.size());
        const std::size_t len = std::min(block, taps.size() - start);
        detail::transform_partition(s.plan, taps.subspan(start, len),
                                    std::span<float>(s.partition_re).subspan(i * f, f),
                                    std::span<float>(s.partition_im).subspan(i * f, f));
    }
    return s;
}

void reset_stage(ConvolverStage& s) noexcept {
    std::fill(s.input_re.begin(), s.input_re.end(), 0.0f);
    std::fill(s.input_im.begin(), s.input_im.end(), 0.0f);
    std::fill(s.previous.begin(), s.previous.end(), 0.0f);
    s.current_slot = 0;
}

// Feeds x into a block stage's collecting block and returns the sample of the
// block being played; runs the stage when the block fills.
[[nodiscard]] inline float step_stage(ConvolverStage& stage, std::vector<float>& in,
                                      std::vector<float>& out, std::size_t& pos, float x) noexcept {
    const float y = out[pos];
    in[pos] = x;
    if (++pos == stage.block_length) {
        convolver_process_block(stage, in, out);
        pos = 0;
    }
    return y;
}

}  // namespace

core::Result<IrConvolver> new_convolver(std::span<const float> response, std::size_t block) {
    if (block == 0 || (block & (block - 1)) != 0) return core::fail("block must be a power of two");
    const std::size_t n = response.size();
    IrConvolver c;
    c.block_length = block;
    c.head_length = std::min(block, n);
    c.head_taps.assign(response.begin(), response.begin() + static_cast<std::ptrdiff_t>(c.head_length));
    c.history_length = std::max<std::size_t>(c.head_length, 1);
    c.history.assign(2 * c.history_length, 0.0f);

    // The middle stage covers taps b..1023; with b >= 1024 the head already
    // reaches the tail and there is nothing in between.
    const std::size_t middle_end = std::min(n, kIrTailBlock);
    if (n > block && block < middle_end) {
        c.middle = new_stage(response.subspan(block, middle_end - block), block);
        c.middle_input.assign(block, 0.0f);
        c.middle_output.assign(block, 0.0f);
    }
    // The tail starts at tap 1024 (its own block of delay). Taps the head
    // already covers (only when b > 1024) are zeroed so none counts twice.
    if (n > std::max(block, kIrTailBlock)) {
        std::vector<float> taps(response.begin() + static_cast<std::ptrdiff_t>(kIrTailBlock), response.end());
        if (block > kIrTailBlock) std::fill_n(taps.begin(), block - kIrTailBlock, 0.0f);
        c.tail = new_stage(taps, kIrTailBlock);
        c.tail_input.assign(kIrTailBlock, 0.0f);
        c.tail_output.assign(kIrTailBlock, 0.0f);
    }
    return c;
}

void convolver_process_block(ConvolverStage& stage, std::span<const float> input,
                             std::span<float> output) noexcept {
    const detail::OverlapSaveView v{stage.plan,     stage.block_length, stage.partition_re,
                                    stage.partition_im, stage.partitions, stage.input_re,
                                    stage.input_im, stage.previous,     stage.work_re,
                                    stage.work_im,  stage.acc_re,       stage.acc_im};
    detail::overlap_save_block(v, stage.current_slot, input, output);
}

void reset_convolver(IrConvolver& c) noexcept {
    std::fill(c.history.begin(), c.history.end(), 0.0f);
    c.write_position = 0;
    if (c.middle) reset_stage(*c.middle);
    std::fill(c.middle_input.begin(), c.middle_input.end(), 0.0f);
    std::fill(c.middle_output.begin(), c.middle_output.end(), 0.0f);
    c.middle_position = 0;
    if (c.tail) reset_stage(*c.tail);
    std::fill(c.tail_input.begin(), c.tail_input.end(), 0.0f);
    std::fill(c.tail_output.begin(), c.tail_output.end(), 0.0f);
    c.tail_position = 0;
}

float fir_process_sample(IrConvolver& c, float x) noexcept {
    // One NaN would otherwise fill the whole response length with NaN.
    x = finite_or_zero(x);
    // 1. Doubled ring: the newest L inputs lie contiguously from p.
    const std::size_t l = c.history_length;
    const std::size_t p = (c.write_position != 0 ? c.write_position : l) - 1;
    c.write_position = p;
    c.history[p] = x;
    c.history[p + l] = x;
    // 2. Head.
    float y = dot(c.head_taps.data(), c.history.data() + p, std::min(c.head_length, c.head_taps.size()));
    // 3-4. Block stages.
    if (c.middle) y += step_stage(*c.middle, c.middle_input, c.middle_output, c.middle_position, x);
    if (c.tail) y += step_stage(*c.tail, c.tail_input, c.tail_output, c.tail_position, x);
    return y;
}

}  // namespace kv::dsp
