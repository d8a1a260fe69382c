// Zero-latency partitioned convolver: direct 64-tap head, FFT tail.
#include "dsp/linphase/partitioned_convolver.hpp"

#include <algorithm>
#include <utility>

#include "dsp/linphase/detail/overlap_save.hpp"
#include "dsp/sample_guard.hpp"

namespace kv::dsp {
namespace {

// Convolves one sample at a time by adding a direct sum over the newest 64 inputs to a tail result
// computed a block earlier. Building sizes every tail buffer once; later loads and swaps only
// refill or exchange them, so the partition capacity stays fixed. Each call also collects its
// input, and the 64th one runs the FFT step that supplies tail output for the next 64 calls.
// Kernel changes and input clearing share the delay-line reset, because slots are numbered modulo
// the active partition count. The mask wraps ring positions and relies on the block being a power
// of two.
constexpr std::size_t kPartitionedConvolverMask = kConvolverBlock - 1;

// Partitions a tail of m taps fills: ceil(max(m, 1) / 64), at most `capacity`.
[[nodiscard]] std::size_t partitions_for(std::size_t m, std::size_t capacity) noexcept {
    // Rounds up: 65 taps give (65 + 63) / 64 = 2, and an empty tail counts as one tap, giving one
    // partition.
    const std::size_t count = (std::max<std::size_t>(m, 1) + kConvolverBlock - 1) / kConvolverBlock;
    return std::min(std::max<std::size_t>(count, 1), capacity);
}

void transform_partitions(const FftPlan& plan, std::span<const float> taps, std::size_t count,
                          std::span<float> re, std::span<float> im) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = i * kConvolverBlock;
        // A short last partition takes what remains: with 100 taps, partition 1 starts at 64 and
        // gets 36. An empty tail gets length 0, which transforms to a silent partition.
        const std::size_t len = start < taps.size() ? std::min(kConvolverBlock, taps.size() - start) : 0;
        detail::transform_partition(plan, taps.subspan(std::min(start, taps.size()), len),
                                    re.subspan(i * kConvolverFft, kConvolverFft),
                                    im.subspan(i * kConvolverFft, kConvolverFft));
    }
}

// Needed whenever the active count changes: dropping from 3 partitions to 2 could leave the slot
// at 2, outside the new cycle, and the stored spectra would no longer line up with their ages.
void forget_inputs(ConvolverTail& tail) noexcept {
    std::fill(tail.input_re.begin(), tail.input_re.end(), 0.0f);
    std::fill(tail.input_im.begin(), tail.input_im.end(), 0.0f);
    std::fill(tail.previous_block.begin(), tail.previous_block.end(), 0.0f);
    tail.current_slot = 0;
}

void load_head(PartitionedConvolver& conv, std::span<const float> taps) noexcept {
    const std::size_t h = std::min(taps.size(), kConvolverBlock);
    conv.head_taps.fill(0.0f);
    std::copy_n(taps.begin(), h, conv.head_taps.begin());
    conv.head_count = h;
}

}  // namespace

PartitionedConvolver new_partitioned_convolver(std::span<const float> taps) {
    PartitionedConvolver conv;
    load_head(conv, taps);
    if (taps.size() > kConvolverBlock) {
        // Rounded-up count of the taps after the head: 200 taps leave 136, and 199 / 64 gives 3
        // partitions.
        const std::size_t p = (taps.size() - kConvolverBlock + kConvolverBlock - 1) / kConvolverBlock;
        ConvolverTail& t = conv.tail.emplace();
        t.plan = new_fft_plan(kConvolverFft);
        t.partition_re.assign(p * kConvolverFft, 0.0f);
        t.partition_im.assign(p * kConvolverFft, 0.0f);
        t.input_re.assign(p * kConvolverFft, 0.0f);
        t.input_im.assign(p * kConvolverFft, 0.0f);
        t.previous_block.assign(kConvolverBlock, 0.0f);
        t.work_re.assign(kConvolverFft, 0.0f);
        t.work_im.assign(kConvolverFft, 0.0f);
        t.acc_re.assign(kConvolverFft, 0.0f);
        t.acc_im.assign(kConvolverFft, 0.0f);
        t.max_partitions = p;
        t.active_partitions = 0;  // the first load sets it
        // The buffers and capacity must be set first, since the load returns early at capacity 0
        // and writes into the partition arrays.
        load_convolver_partitions(t, taps.subspan(kConvolverBlock));
    }
    return conv;
}

void load_convolver_partitions(ConvolverTail& tail, std::span<const float> taps) noexcept {
    if (tail.max_partitions == 0) return;
    const std::size_t count = partitions_for(taps.size(), tail.max_partitions);
    if (count != tail.active_partitions) {
        tail.active_partitions = count;
        forget_inputs(tail);
    }
    // Spectra beyond the count keep their old values, which is harmless because the block step
    // reads only active partitions.
    transform_partitions(tail.plan, taps, count, tail.partition_re, tail.partition_im);
}

void load_convolver_kernel(PartitionedConvolver& conv, std::span<const float> taps) noexcept {
    load_head(conv, taps);
    // A kernel of 64 taps or fewer still reloads the tail (one silent
    // partition) so no part of the previous kernel lingers there.
    if (conv.tail) {
        // Clamping the offset keeps the subspan valid for short kernels, yielding an empty span.
        load_convolver_partitions(*conv.tail, taps.subspan(std::min(taps.size(), kConvolverBlock)));
    }
}

void clear_convolver_inputs(PartitionedConvolver& conv) noexcept {
    conv.head_history.fill(0.0f);
    conv.block_input.fill(0.0f);
    conv.block_output.fill(0.0f);
    conv.head_write_position = 0;
    conv.block_position = 0;
    if (!conv.tail) return;
    ConvolverTail& t = *conv.tail;
    forget_inputs(t);
    for (std::vector<float>* v : {&t.work_re, &t.work_im, &t.acc_re, &t.acc_im}) std::fill(v->begin(), v->end(), 0.0f);
}

float convolve_sample(PartitionedConvolver& conv, float x) noexcept {
    // One NaN would otherwise fill the whole kernel length with NaN.
    x = finite_or_zero(x);
    // Head: direct form over the last 64 inputs.
    const std::size_t wp = conv.head_write_position;
    conv.head_history[wp] = x;
    float y = 0.0f;
    for (std::size_t i = 0; i < conv.head_count; ++i) {
        // The unsigned subtraction may wrap, and the mask brings it back into the ring: position 2
        // minus 5 becomes 61.
        y += conv.head_taps[i] * conv.head_history[(wp - i) & kPartitionedConvolverMask];
    }
    conv.head_write_position = (wp + 1) & kPartitionedConvolverMask;

    if (!conv.tail) return y;
    // Tail: played one block after the block that held its input.
    ConvolverTail& t = *conv.tail;
    // Position p here plays the tail's answer to inputs up to position p of the previous block, so
    // its first tap acts exactly 64 samples late, where the head ends.
    y += conv.block_output[conv.block_position];
    conv.block_input[conv.block_position] = x;
    if (++conv.block_position == kConvolverBlock) {
        const detail::OverlapSaveView v{t.plan,    kConvolverBlock, t.partition_re, t.partition_im,
                                        t.active_partitions, t.input_re, t.input_im,
                                        t.previous_block, t.work_re, t.work_im, t.acc_re, t.acc_im};
        // Runs only after the last old output sample has been read above, as the call overwrites
        // the whole output block.
        detail::overlap_save_block(v, t.current_slot, conv.block_input, conv.block_output);
        conv.block_position = 0;
    }
    return y;
}

PreparedConvolverKernel prepare_convolver_kernel(std::span<const float> taps,
                                                 std::size_t max_partitions) {
    PreparedConvolverKernel k;
    const std::size_t h = std::min(taps.size(), kConvolverBlock);
    std::copy_n(taps.begin(), h, k.head_taps.begin());
    k.head_count = h;
    // Sized by capacity rather than by the taps, because the swap accepts only buffers of exactly
    // the convolver's size.
    k.partition_re.assign(max_partitions * kConvolverFft, 0.0f);
    k.partition_im.assign(max_partitions * kConvolverFft, 0.0f);
    if (max_partitions > 0) {
        const auto tail_taps = taps.subspan(std::min(taps.size(), kConvolverBlock));
        k.partition_count = partitions_for(tail_taps.size(), max_partitions);
        const FftPlan plan = new_fft_plan(kConvolverFft);
        transform_partitions(plan, tail_taps, k.partition_count, k.partition_re, k.partition_im);
    }
    return k;
}

bool swap_convolver_kernel(PartitionedConvolver& conv, PreparedConvolverKernel& kernel) noexcept {
    // A head-only convolver counts as capacity 0, matching a kernel prepared with no partitions.
    const std::size_t capacity = conv.tail ? conv.tail->partition_re.size() : 0;
    if (kernel.partition_re.size() != capacity || kernel.partition_im.size() != capacity) {
        return false;
    }
    std::swap(conv.head_taps, kernel.head_taps);
    std::swap(conv.head_count, kernel.head_count);
    if (conv.tail) {
        ConvolverTail& t = *conv.tail;
        if (kernel.partition_count != t.active_partitions) {
            t.active_partitions = kernel.partition_count;
            forget_inputs(t);
        }
        // Exchanging the vectors trades their storage without copying spectra, and the old storage
        // is released with the kernel, not here.
        t.partition_re.swap(kernel.partition_re);
        t.partition_im.swap(kernel.partition_im);
    }
    return true;
}

}  // namespace kv::dsp
