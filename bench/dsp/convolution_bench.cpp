// Convolution of a 2-second impulse response at 48 kHz in 128-frame blocks.
// "rt_percent" is the wall time per block as a percentage of the block's
// real-time budget (128 / 48000 s) for one channel on one core.
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/convolution/ir_convolver.hpp"
#include "dsp/linphase/partitioned_convolver.hpp"

namespace {

// Times the engine's convolvers and two FFTW overlap-save convolvers on repeatable noise, reported
// as a share of real time. Each benchmark builds its filter before the timed loop, then feeds one
// 128-sample block per iteration from a looping 8192-sample input, and the filter's history
// carries on across iterations. The FFTW versions take the same seeds and lengths as the engine
// versions they are measured against, so both sides filter identical data. set_counters runs after
// the loop because it needs the final iteration count.
constexpr double kRate = 48000.0;
constexpr std::size_t kFrames = 128;
constexpr std::size_t kResponse = 96000;  // 2 s at 48 kHz

// Noise under an envelope that falls from 1 to about 0.05 (e to the -3) across the buffer. A given
// seed and length reproduce the same samples, which is what makes the paired benchmarks
// comparable.
std::vector<float> decaying_noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = dist(rng) * std::exp(-3.0f * static_cast<float>(i) / n);
    return v;
}

void set_counters(benchmark::State& state) {
    // As an inverted rate, the counter becomes measured time divided by this value. One block
    // contributes 128 / 48000 / 100 s = 26.7 microseconds, so a block that takes 26.7 microseconds
    // reads as 1 percent and one that takes 2.67 milliseconds as 100.
    state.counters["rt_percent"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The block convolver: 128-tap head, 128-frame middle stage, 1024-frame tail.
void BM_IrConvolver2s(benchmark::State& state) {
    auto conv = kv::dsp::new_convolver(decaying_noise(kResponse, 1), kFrames);
    const auto input = decaying_noise(kFrames * 64, 2);
    std::vector<float> out(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) out[i] = kv::dsp::fir_process_sample(*conv, input[offset + i]);
        // The input holds exactly 64 blocks, so the offset wraps at 8192 on a block boundary and
        // offset + i never runs past the end.
        offset = (offset + kFrames) % input.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state);
}
BENCHMARK(BM_IrConvolver2s);

// The zero-latency convolver of the linear-phase EQ and room correction:
// 64-tap head and 1499 partitions of 64 taps.
void BM_PartitionedConvolver2s(benchmark::State& state) {
    auto conv = kv::dsp::new_partitioned_convolver(decaying_noise(kResponse, 3));
    const auto input = decaying_noise(kFrames * 64, 4);
    std::vector<float> out(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) out[i] = kv::dsp::convolve_sample(conv, input[offset + i]);
        offset = (offset + kFrames) % input.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state);
}
BENCHMARK(BM_PartitionedConvolver2s);

// The EQ's largest linear-phase kernel (8192 taps).
void BM_PartitionedConvolver8192(benchmark::State& state) {
    auto conv = kv::dsp::new_partitioned_convolver(decaying_noise(8192, 5));
    const auto input = decaying_noise(kFrames * 64, 6);
    std::vector<float> out(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) out[i] = kv::dsp::convolve_sample(conv, input[offset + i]);
        offset = (offset + kFrames) % input.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state);
}
BENCHMARK(BM_PartitionedConvolver8192);

// Yardstick for the one above: a uniformly partitioned overlap-save
// convolution of the same 8192-tap kernel at block 64 on FFTW (128-point
// real transforms, 128 partitions, a frequency-domain delay line). It has
// one block of latency where ours has none.
struct FftwUniformConvolver {
    static constexpr std::size_t kBlock = 64;
    static constexpr std::size_t kFft = 128;
    static constexpr std::size_t kBins = kFft / 2 + 1;
    std::size_t partitions = 0;
    std::vector<std::complex<float>> kernel_spectra;  // partitions x bins
    std::vector<std::complex<float>> input_spectra;   // delay line, partitions x bins
    std::size_t slot = 0;
    // Both buffers are shared by the two plans, which keep their addresses, so they must stay
    // allocated and in place for as long as the plans are executed.
    float* time = nullptr;               // kFft
    fftwf_complex* freq = nullptr;       // kBins
    std::vector<float> previous, current, output;
    std::size_t position = 0;
    fftwf_plan forward{};
    fftwf_plan inverse{};

    explicit FftwUniformConvolver(const std::vector<float>& taps) {
        // Rounds up, so a kernel that does not fill its last block still gets a partition for the
        // rest: 8192 taps give 128, and 8193 would give 129.
        partitions = (taps.size() + kBlock - 1) / kBlock;
        time = fftwf_alloc_real(kFft);
        freq = fftwf_alloc_complex(kBins);
        // Measured planning overwrites the arrays, so both plans are made before any taps are
        // written to them.
        forward = fftwf_plan_dft_r2c_1d(kFft, time, freq, FFTW_MEASURE);
        inverse = fftwf_plan_dft_c2r_1d(kFft, freq, time, FFTW_MEASURE);
        kernel_spectra.resize(partitions * kBins);
        input_spectra.assign(partitions * kBins, {});
        for (std::size_t p = 0; p < partitions; ++p) {
            // Each partition is 64 taps followed by zeros up to 128, with further zeros where the
            // last block runs short. The padding keeps the wrap-around of the circular product out
            // of the half that process reads.
            std::fill_n(time, kFft, 0.0f);
            for (std::size_t j = 0; j < kBlock && p * kBlock + j < taps.size(); ++j) time[j] = taps[p * kBlock + j];
            fftwf_execute(forward);
            for (std::size_t k = 0; k < kBins; ++k) kernel_spectra[p * kBins + k] = {freq[k][0], freq[k][1]};
        }
        previous.assign(kBlock, 0.0f);
        current.assign(kBlock, 0.0f);
        output.assign(kBlock, 0.0f);
    }
    ~FftwUniformConvolver() {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(time);
        fftwf_free(freq);
    }
    FftwUniformConvolver(const FftwUniformConvolver&) = delete;
    FftwUniformConvolver& operator=(const FftwUniformConvolver&) = delete;

    float process(float x) {
        // Read before the block is processed below, so a sample's result comes out 64 calls after
        // the sample goes in, and the first 64 results are zeros.
        const float y = output[position];
        current[position] = x;
        if (++position == kBlock) {
            position = 0;
            // The transform covers the previous block and then the current one; the previous block
            // supplies the 63 past samples that a 64-tap partition needs for its first new output.
            std::copy(previous.begin(), previous.end(), time);
            std::copy(current.begin(), current.end(), time + kBlock);
            fftwf_execute(forward);
            std::complex<float>* in = &input_spectra[slot * kBins];
            for (std::size_t k = 0; k < kBins; ++k) in[k] = {freq[k][0], freq[k][1]};
            // freq now becomes the accumulator for the output spectrum, so the input spectrum had
            // to be saved in the delay line first.
            for (std::size_t k = 0; k < kBins; ++k) {
                freq[k][0] = 0.0f;
                freq[k][1] = 0.0f;
            }
            for (std::size_t p = 0; p < partitions; ++p) {
                const std::complex<float>* h = &kernel_spectra[p * kBins];
                // Partition p meets the input from p blocks ago. Adding partitions before
                // subtracting keeps the unsigned index from going below zero: slot 0 with p = 1
                // gives row 127 of 128.
                const std::complex<float>* xin = &input_spectra[((slot + partitions - p) % partitions) * kBins];
                // Written out: std::complex's operator* takes the slow
                // NaN-recovering path without -ffast-math.
                for (std::size_t k = 0; k < kBins; ++k) {
                    const float hr = h[k].real(), hi = h[k].imag(), xr = xin[k].real(), xi = xin[k].imag();
                    freq[k][0] += hr * xr - hi * xi;
                    freq[k][1] += hi * xr + hr * xi;
                }
            }
            fftwf_execute(inverse);
            // Only the second half is free of circular wrap-around, so the first half is dropped.
            // FFTW's transforms are unscaled, and a forward and inverse pair multiplies by 128,
            // hence the division.
            for (std::size_t j = 0; j < kBlock; ++j) output[j] = time[kBlock + j] / static_cast<float>(kFft);
            // The swap keeps this block as history and hands the older storage to current, which
            // is overwritten in full before it is read again.
            previous.swap(current);
            slot = (slot + 1) % partitions;
        }
        return y;
    }
};

void BM_FftwUniformConvolver8192(benchmark::State& state) {
    FftwUniformConvolver conv(decaying_noise(8192, 5));
    const auto input = decaying_noise(kFrames * 64, 6);
    std::vector<float> out(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) out[i] = conv.process(input[offset + i]);
        offset = (offset + kFrames) % input.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state);
}
BENCHMARK(BM_FftwUniformConvolver8192);

// The guitar cabinet: 24576 taps, block 128 (head, middle and tail stages).
constexpr std::size_t kCabinet = 24576;

void BM_IrConvolverCabinet(benchmark::State& state) {
    auto conv = kv::dsp::new_convolver(decaying_noise(kCabinet, 7), kFrames);
    const auto input = decaying_noise(kFrames * 64, 8);
    std::vector<float> out(kFrames);
    std::size_t offset = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) out[i] = kv::dsp::fir_process_sample(*conv, input[offset + i]);
        offset = (offset + kFrames) % input.size();
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state);
}
BENCHMARK(BM_IrConvolverCabinet);

// Yardstick: the same response as a uniformly partitioned overlap-save
// convolution at block 128 on FFTW's real transforms (one block of latency,
// which the engine's convolver does not have).
void BM_FftwUniformCabinet(benchmark::State& state) {
    constexpr std::size_t n = 2 * kFrames;
    constexpr std::size_t bins = n / 2 + 1;
    // 24576 / 128 is exactly 192, so no partition is short and the copy of the taps below stays
    // within the response.
    const std::size_t parts = kCabinet / kFrames;
    const auto ir = decaying_noise(kCabinet, 7);
    float* time = fftwf_alloc_real(n);
    fftwf_complex* spec = fftwf_alloc_complex(bins);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), time, spec, FFTW_MEASURE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), spec, time, FFTW_MEASURE);
    std::vector<std::complex<float>> filters(parts * bins), line(parts * bins), acc(bins);
    for (std::size_t p = 0; p < parts; ++p) {
        std::fill(time, time + n, 0.0f);
        std::copy(ir.begin() + p * kFrames, ir.begin() + (p + 1) * kFrames, time);
        fftwf_execute(forward);
        for (std::size_t k = 0; k < bins; ++k) filters[p * bins + k] = {spec[k][0], spec[k][1]};
    }
    std::vector<float> window(n, 0.0f), out(kFrames);
    const auto input = decaying_noise(kFrames * 64, 8);
    std::size_t offset = 0, slot = 0;
    for (auto _ : state) {
        std::copy(window.begin() + kFrames, window.end(), window.begin());
        std::copy(input.begin() + offset, input.begin() + offset + kFrames, window.begin() + kFrames);
        // The window is kept apart from time because the inverse transform writes its result over
        // time, and the next iteration still needs the newer half of the input.
        std::copy(window.begin(), window.end(), time);
        fftwf_execute(forward);
        for (std::size_t k = 0; k < bins; ++k) line[slot * bins + k] = {spec[k][0], spec[k][1]};
        std::fill(acc.begin(), acc.end(), std::complex<float>{});
        for (std::size_t p = 0; p < parts; ++p) {
            const std::size_t src = (slot + parts - p) % parts;
            const std::complex<float>* x = &line[src * bins];
            const std::complex<float>* h = &filters[p * bins];
            for (std::size_t k = 0; k < bins; ++k) acc[k] += x[k] * h[k];
        }
        for (std::size_t k = 0; k < bins; ++k) {
            spec[k][0] = acc[k].real();
            spec[k][1] = acc[k].imag();
        }
        fftwf_execute(inverse);
        for (std::size_t i = 0; i < kFrames; ++i) out[i] = time[kFrames + i] / static_cast<float>(n);
        slot = (slot + 1) % parts;
        offset = (offset + kFrames) % input.size();
        benchmark::DoNotOptimize(out.data());
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(time);
    fftwf_free(spec);
    set_counters(state);
}
BENCHMARK(BM_FftwUniformCabinet);

}  // namespace
