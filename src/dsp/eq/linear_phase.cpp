// Linear-phase kernel design of the EQ effect and its installation.
#include "dsp/eq/linear_phase.hpp"

#include <algorithm>
#include <cmath>

namespace kv::dsp {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kFourPi = 12.566371f;
// Shares its index with the plan arrays, so lengths and plans must keep the same order.
constexpr std::size_t kQualityLengths[4] = {1024, 2048, 4096, 8192};

std::array<FftPlan, 4> new_plans() {
    return {new_fft_plan(kQualityLengths[0]), new_fft_plan(kQualityLengths[1]),
            new_fft_plan(kQualityLengths[2]), new_fft_plan(kQualityLengths[3])};
}

[[nodiscard]] std::size_t quality_index(unsigned quality) noexcept {
    return std::min<std::size_t>(quality, 3);
}

// Steps 3 to 7 of the design: the band set's zero-phase magnitude on the bin
// grid (each bin the mean of four points inside it), transformed back,
// rotated to centre tap N/2 and Blackman-windowed, written into `out` (N
// values, which may alias `im`). Returns false when the kernel is not finite
// or its total absolute gain overflows.
[[nodiscard]] bool compute_kernel(const FftPlan& plan, std::span<float> re, std::span<float> im,
                                  std::span<const EqBandParams> bands, std::size_t n_bands,
                                  float sample_rate, std::span<float> out) noexcept {
    // The plan sets the length; `re`, `im` and `out` must each hold at least n values.
    const std::size_t n = plan.n;
    // A NaN rate fails the comparison as well and takes the default.
    const float r = sample_rate > 0.0f ? sample_rate : 48000.0f;
    const float df = r / static_cast<float>(n);
    const float nyquist = r / 2.0f;
    // The scratch still holds the last design, and `im` may even hold its finished taps, so both
    // must be cleared before the transform.
    std::fill_n(re.begin(), n, 0.0f);
    std::fill_n(im.begin(), n, 0.0f);

    // Centres of the four quarters of a bin. At 48000 Hz and 2048 points a bin is 23.44 Hz wide,
    // so bin 1 is sampled at about 14.6, 20.5, 26.4 and 32.2 Hz. The clamp below keeps the end
    // bins' points between 0 and Nyquist.
    constexpr float kOffsets[4] = {-0.375f, -0.125f, 0.125f, 0.375f};
    for (std::size_t k = 0; k <= n / 2; ++k) {
        const float f = static_cast<float>(k) * df;
        float lin[4];
        for (int i = 0; i < 4; ++i) {
            const float p = std::fmin(std::fmax(f + kOffsets[i] * df, 0.0f), nyquist);
            lin[i] = std::pow(10.0f, eq_response_db(bands, n_bands, p, r) / 20.0f);
        }
        // The mean is taken of linear gains, not of decibels.
        const float m = (lin[0] + lin[1] + lin[2] + lin[3]) / 4.0f;
        re[k] = m;
        // Mirroring makes the spectrum real and even, hence the taps real and symmetric. Bins 0
        // and n/2 have no partner; for k = 0 the index would be n, one past the range.
        if (k > 0 && k < n / 2) re[n - k] = m;
    }

    fft_transform(plan, re.first(n), im.first(n), true);
    const float scale = 1.0f / static_cast<float>(n);
    for (std::size_t j = 0; j < n; ++j) re[j] *= scale;

    float total = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        const float fj = static_cast<float>(j);
        const float fn = static_cast<float>(n);
        // Dividing by n rather than n - 1 puts the window's peak exactly on tap n/2 (0.42 + 0.5 +
        // 0.08 = 1) and its zero on tap 0.
        const float w = 0.42f - 0.5f * std::cos(kTwoPi * fj / fn) + 0.08f * std::cos(kFourPi * fj / fn);
        // Moves the response's centre from index 0 to n/2: with n = 1024, tap 512 reads re[0] and
        // tap 0 reads re[512]. Only `re` is read here, which is why `out` may share memory with
        // `im`.
        const float tap = re[(j + n / 2) % n] * w;
        // Earlier taps are already written by now, so after a false return the caller must not use
        // `out`.
        if (!std::isfinite(tap)) return false;
        out[j] = tap;
        // The sum of absolute taps bounds the output peak for input within +-1. Finite taps can
        // still add up to infinity, which the return catches.
        total += std::fabs(tap);
    }
    return std::isfinite(total);
}

}  // namespace

std::size_t linear_phase_kernel_length(unsigned quality) noexcept {
    return kQualityLengths[quality_index(quality)];
}

LinearPhaseKernelBlock new_linear_phase_kernel_block() {
    LinearPhaseKernelBlock b;
    b.plans = new_plans();
    b.design_re.assign(kLinearPhaseMaxTaps, 0.0f);
    b.design_im.assign(kLinearPhaseMaxTaps, 0.0f);
    b.kernel.assign(kLinearPhaseMaxTaps, 0.0f);
    b.kernel[kLinearPhaseInitialLength / 2] = 1.0f;
    // Building the convolvers from a full-length kernel reserves room for the longest quality up
    // front.
    const std::vector<float> zeros(kLinearPhaseMaxTaps, 0.0f);
    b.convolvers = {new_partitioned_convolver(zeros), new_partitioned_convolver(zeros)};
    b.kernel_length = kLinearPhaseInitialLength;
    // Comes last, since it reads the kernel, its length and the convolvers set above.
    update_linear_phase_kernel(b);
    return b;
}

void update_linear_phase_kernel(LinearPhaseKernelBlock& block) noexcept {
    const std::size_t n = std::min(block.kernel_length, block.kernel.size());
    const std::span<const float> taps(block.kernel.data(), n);
    for (auto& conv : block.convolvers) load_convolver_kernel(conv, taps);
}

bool design_linear_phase_kernel(LinearPhaseKernelBlock& block, unsigned quality,
                                std::span<const EqBandParams> bands, std::size_t n,
                                float sample_rate) noexcept {
    const std::size_t q = quality_index(quality);
    const std::size_t len = kQualityLengths[q];
    // The finished kernel lands in the imaginary scratch first, so a failed
    // design leaves the installed kernel as it was.
    if (!compute_kernel(block.plans[q], block.design_re, block.design_im, bands, n, sample_rate,
                        std::span<float>(block.design_im).first(len))) {
        return false;
    }
    if (len != block.kernel_length) {
        const std::size_t from = std::min(block.kernel_length, len);
        // Keeps the taps past the length at 0. Going from 8192 to 2048 clears taps 2048 to 8191;
        // going up, the cleared range is overwritten by the copy below as far as the new length.
        std::fill(block.kernel.begin() + static_cast<std::ptrdiff_t>(from), block.kernel.end(), 0.0f);
        block.kernel_length = len;
    }
    std::copy_n(block.design_im.begin(), len, block.kernel.begin());
    return true;
}

// Separate scratch lets a design run without touching the block that the audio thread is using.
// Designs overwrite it, so one designer must not serve two threads at once.
LinearPhaseDesigner new_linear_phase_designer() {
    LinearPhaseDesigner d;
    d.plans = new_plans();
    d.design_re.assign(kLinearPhaseMaxTaps, 0.0f);
    d.design_im.assign(kLinearPhaseMaxTaps, 0.0f);
    return d;
}

LinearPhaseDesign design_linear_phase_offline(LinearPhaseDesigner& designer, unsigned quality,
                                              std::span<const EqBandParams> bands, std::size_t n,
                                              float sample_rate, std::size_t max_partitions) {
    LinearPhaseDesign out;
    const std::size_t q = quality_index(quality);
    const std::size_t len = kQualityLengths[q];
    // Always full size, whatever the quality, because the install swaps whole buffers and refuses
    // a different size.
    out.kernel.assign(kLinearPhaseMaxTaps, 0.0f);
    if (!compute_kernel(designer.plans[q], designer.design_re, designer.design_im, bands, n,
                        sample_rate, std::span<float>(out.kernel).first(len))) {
        return out;
    }
    out.kernel_length = len;
    const std::span<const float> taps(out.kernel.data(), len);
    // Both channels use the same taps, but each needs its own copy, as each is swapped into its
    // own convolver.
    for (auto& k : out.convolver_kernels) k = prepare_convolver_kernel(taps, max_partitions);
    out.valid = true;
    return out;
}

bool install_linear_phase_design(LinearPhaseKernelBlock& block, LinearPhaseDesign& design) noexcept {
    if (!design.valid || design.kernel.size() != block.kernel.size()) return false;
    // All capacities are checked before the first swap, so a refused design never leaves the block
    // half changed. A convolver without a tail counts as capacity 0.
    for (std::size_t c = 0; c < block.convolvers.size(); ++c) {
        const auto& tail = block.convolvers[c].tail;
        const std::size_t capacity = tail ? tail->partition_re.size() : 0;
        if (design.convolver_kernels[c].partition_re.size() != capacity) return false;
    }
    block.kernel.swap(design.kernel);
    std::swap(block.kernel_length, design.kernel_length);
    for (std::size_t c = 0; c < block.convolvers.size(); ++c) {
        (void)swap_convolver_kernel(block.convolvers[c], design.convolver_kernels[c]);
    }
    // A second call with the same object is therefore refused instead of swapping the old kernel
    // back in.
    design.valid = false;  // now holds the block's previous buffers
    return true;
}

}  // namespace kv::dsp
