#include "stretch/vocoder/frame_steps.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "stretch/vocoder/fast_math.hpp"

namespace kv::stretch {
namespace {

constexpr std::size_t kGainTableLast = 64;
constexpr std::size_t kLockReach = 6;      // bins either side a peak's tonality looks at
constexpr std::size_t kProtectReach = 8;   // bins a tonal peak protects from diffusion

// The nearest peak of each bin, walked forward: the index only ever moves up
// with the bin; on equal distance the higher peak wins.
struct NearestPeak {
    std::span<const std::size_t> peaks;
    std::size_t count = 0;
    std::size_t at = 0;

    std::size_t for_bin(std::size_t j) noexcept {
        while (at + 1 < count) {
            const std::size_t here = peaks[at];
            const std::size_t next = peaks[at + 1];
            const std::size_t d_here = j > here ? j - here : here - j;
            const std::size_t d_next = j > next ? j - next : next - j;
            if (d_next > d_here) break;
            ++at;
        }
        return at;
    }
};

[[nodiscard]] std::size_t distance(std::size_t a, std::size_t b) noexcept { return a > b ? a - b : b - a; }

[[nodiscard]] float peak_magnitude(std::span<const float> magnitude, std::size_t k) noexcept {
    float peak = 0.0F;
    for (std::size_t i = 0; i <= k; ++i) peak = std::max(peak, magnitude[i]);
    return peak;
}

[[nodiscard]] std::uint32_t mix_hash(std::uint32_t h) noexcept {
    h ^= h >> 16;
    h *= 0x7FEB352DU;
    h ^= h >> 15;
    h *= 0x846CA68BU;
    h ^= h >> 16;
    return h;
}

// Tonality of the peak at list index `p`: prominence over its valleys,
// lowered where its neighbourhood is flat (noise-like).
[[nodiscard]] float peak_tonality(std::span<const float> magnitude, std::size_t k,
                                  std::span<const std::size_t> peaks, std::size_t count, std::size_t p) noexcept {
    const std::size_t j = peaks[p];
    const float mj = magnitude[j];
    if (!(mj > 0.0F)) return 0.0F;
    const std::size_t prev = p > 0 ? peaks[p - 1] : 0;
    const std::size_t next = p + 1 < count ? peaks[p + 1] : k;
    const std::size_t left_from = std::max(j >= kLockReach ? j - kLockReach : 0, prev);
    const std::size_t right_to = std::min(next, j + kLockReach);
    float left = mj;
    for (std::size_t i = left_from; i <= j; ++i) left = std::min(left, magnitude[i]);
    float right = mj;
    for (std::size_t i = j; i <= right_to && i <= k; ++i) right = std::min(right, magnitude[i]);
    const float valley = std::max(std::max(left, right), 1e-4F * mj);
    const float q = mj / valley;
    const float w = q <= 4.0F ? 0.0F : (q >= 10.0F ? 1.0F : smooth_step((q - 4.0F) / 6.0F));

    const std::size_t from = j >= kLockReach ? j - kLockReach : 0;
    const std::size_t to = std::min(k, j + kLockReach);
    double sum = 0.0;
    double sum_sq = 0.0;
    for (std::size_t i = from; i <= to; ++i) {
        const double m = magnitude[i];
        sum += m;
        sum_sq += m * m;
    }
    if (sum <= 1e-20 || sum_sq <= 1e-30) return 0.0F;
    const auto n = static_cast<double>(to - from + 1);
    const auto flatness = static_cast<float>(sum * sum / (n * sum_sq));
    const float b = flatness <= 0.62F ? 0.0F : (flatness >= 0.8F ? 1.0F : smooth_step((flatness - 0.62F) / 0.18F));
    return w * (1.0F - b);
}

}  // namespace

PhaseDiffuser new_phase_diffuser(std::size_t k) {
    PhaseDiffuser d;
    d.ramp.assign(k + 1, 0.0F);
    d.tonality.assign(k + 1, 0.0F);
    d.amount.assign(k + 1, 0.0F);
    d.gain_table.resize(kGainTableLast + 1);
    for (std::size_t i = 0; i <= kGainTableLast; ++i) {
        double s = 1.0;
        if (i > 0) {
            const double x = std::numbers::pi * static_cast<double>(i) / static_cast<double>(kGainTableLast);
            s = std::sin(x) / x;
            s *= s;
        }
        d.gain_table[i] = static_cast<float>(1.0 / std::sqrt(s + (1.0 - s) / 8.0));
    }
    return d;
}

void combine_channel_spectra(std::span<const std::span<const float>> re, std::span<const std::span<const float>> im,
                             std::size_t channels, std::size_t k, std::span<float> reference_re,
                             std::span<float> reference_im) noexcept {
    if (channels <= 1) {
        std::copy_n(re[0].begin(), k + 1, reference_re.begin());
        std::copy_n(im[0].begin(), k + 1, reference_im.begin());
        return;
    }
    for (std::size_t i = 0; i <= k; ++i) {
        float sr = 0.0F, si = 0.0F, energy = 0.0F, loudest_energy = -1.0F;
        std::size_t loudest = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            const float r = re[c][i], m = im[c][i];
            sr += r;
            si += m;
            const float e = r * r + m * m;
            energy += e;
            if (e > loudest_energy) {
                loudest_energy = e;
                loudest = c;
            }
        }
        if (sr * sr + si * si < 0.25F * energy) {
            // The channels cancel: align each with the loudest before summing.
            const float lr = re[loudest][i], li = im[loudest][i];
            sr = 0.0F;
            si = 0.0F;
            for (std::size_t c = 0; c < channels; ++c) {
                const float r = re[c][i], m = im[c][i];
                const bool flip = r * lr + m * li < 0.0F;
                sr += flip ? -r : r;
                si += flip ? -m : m;
            }
        }
        reference_re[i] = sr;
        reference_im[i] = si;
    }
}

float analyze_frame(std::span<const float> reference_re, std::span<const float> reference_im, std::size_t k,
                    const AnalysisMemory& memory, const FrameAnalysis& out) noexcept {
    float total = 0.0F;
    for (std::size_t i = 0; i <= k; ++i) {
        const float re = reference_re[i], im = reference_im[i];
        const float mag = std::sqrt(re * re + im * im);
        const float phase = fast_atan2(im, re);
        out.magnitude[i] = mag;
        out.analysis_phase[i] = phase;
        out.flux[i] = mag - memory.prev_magnitude[i];
        memory.prev_magnitude[i] = mag;
        const float expected = memory.expected_advance[i];
        out.true_advance[i] = princarg(phase - memory.prev_phase[i] - expected) + expected;
        memory.prev_phase[i] = phase;
        total += mag;
    }
    const float peak = peak_magnitude(out.magnitude, k);
    float score = 0.0F;
    const auto kf = static_cast<float>(k);
    for (std::size_t i = std::min<std::size_t>(k, 4); i <= k; ++i) {
        if (out.flux[i] > 0.0F && out.magnitude[i] > 0.01F * peak) {
            score += (1.0F + static_cast<float>(i) / kf) * out.flux[i];
        }
    }
    return total > 1e-9F ? score / total : 0.0F;
}

void reset_transient_phases(std::size_t k, const FrameAnalysis& frame, std::span<float> synth_phase,
                            float x) noexcept {
    const float peak = peak_magnitude(frame.magnitude, k);
    for (std::size_t j = 0; j <= k; ++j) {
        if (frame.flux[j] > 0.0F && frame.magnitude[j] > 0.01F * peak) {
            synth_phase[j] = frame.analysis_phase[j];
        } else {
            synth_phase[j] = princarg(synth_phase[j] + frame.true_advance[j] * x);
        }
    }
}

std::size_t propagate_phases(std::size_t k, const FrameAnalysis& frame, std::span<float> synth_phase,
                             std::span<std::size_t> peaks, float x, bool soft, float sharpness) noexcept {
    for (std::size_t i = 0; i <= k; ++i) synth_phase[i] = princarg(synth_phase[i] + frame.true_advance[i] * x);
    if (k < 2) return 0;
    const std::span<const float> m = frame.magnitude;
    std::size_t count = 0;
    for (std::size_t j = 1; j < k; ++j) {
        // Strict on the left, not on the right: a flat top yields its lowest bin.
        if (!(m[j] > 1e-6F && m[j] > m[j - 1] && m[j] >= m[j + 1])) continue;
        if (j >= 2 && !(m[j] > m[j - 2])) continue;
        if (j + 2 <= k && !(m[j] >= m[j + 2])) continue;
        peaks[count++] = j;
    }
    if (count == 0) return 0;
    NearestPeak nearest{peaks, count};
    for (std::size_t j = 0; j <= k; ++j) {
        const std::size_t p = peaks[nearest.for_bin(j)];
        if (p == j) continue;
        const float locked =
            princarg(princarg(synth_phase[p] - frame.analysis_phase[p]) + frame.analysis_phase[j]);
        if (!soft) {
            synth_phase[j] = locked;
            continue;
        }
        const auto d = static_cast<float>(distance(j, p));
        const float a = d * d * sharpness;
        if (a > 16.0F) continue;
        const float g = fast_exp_neg(a);
        if (g >= 0.999F) {
            synth_phase[j] = locked;
            continue;
        }
        const SinCos own = fast_sin_cos(synth_phase[j]);
        const SinCos lock = fast_sin_cos(locked);
        synth_phase[j] = fast_atan2((1.0F - g) * own.sin + g * lock.sin, (1.0F - g) * own.cos + g * lock.cos);
    }
    return count;
}

void phase_rotation(PhaseDiffuser& diffuser, std::size_t k, std::span<const float> magnitude,
                    std::span<const float> synth_phase, std::span<const float> analysis_phase,
                    std::span<const std::size_t> peaks, std::size_t peak_count, float amount,
                    std::span<float> rotation_cos, std::span<float> rotation_sin) noexcept {
    const std::uint32_t seed = diffuser.hop_counter++;
    const float spread = std::min(amount, 1.0F);
    if (peak_count == 0 || !(spread > 0.0F)) {
        for (std::size_t i = 0; i <= k; ++i) {
            const SinCos r = fast_sin_cos(princarg(synth_phase[i] - analysis_phase[i]));
            rotation_cos[i] = r.cos;
            rotation_sin[i] = r.sin;
        }
        return;
    }
    if (diffuser.ramp_bins != k) {
        const auto kf = static_cast<float>(k);
        for (std::size_t i = 0; i <= k; ++i) {
            const float f = static_cast<float>(i) / kf;
            diffuser.ramp[i] = f <= 0.01F ? 0.0F : (f >= 0.06F ? 1.0F : smooth_step((f - 0.01F) / 0.05F));
        }
        diffuser.ramp_bins = k;
    }
    for (std::size_t p = 0; p < peak_count; ++p) {
        diffuser.tonality[p] = peak_tonality(magnitude, k, peaks, peak_count, p);
    }
    NearestPeak nearest{peaks, peak_count};
    for (std::size_t i = 0; i <= k; ++i) {
        const std::size_t p = nearest.for_bin(i);
        float protection = 0.0F;
        for (std::size_t q = p > 0 ? p - 1 : 0; q <= p + 1 && q < peak_count; ++q) {
            const std::size_t d = distance(peaks[q], i);
            if (d >= kProtectReach) continue;
            const float near = std::clamp((8.0F - static_cast<float>(d)) / 6.0F, 0.0F, 1.0F);
            protection = std::max(protection, near * diffuser.tonality[q]);
        }
        diffuser.amount[i] = diffuser.ramp[i] * spread * (1.0F - protection);
    }
    for (std::size_t i = 0; i <= k; ++i) {
        const std::uint32_t h =
            mix_hash((seed * 0x9E3779B1U) ^ (static_cast<std::uint32_t>(i) * 0x85EBCA6BU));
        const auto r = static_cast<float>(static_cast<double>(h) * 0x1p-31 - 1.0);
        const float phi = synth_phase[i] - analysis_phase[i] + diffuser.amount[i] * kPi * r;
        const float y = std::clamp(diffuser.amount[i], 0.0F, 1.0F) * static_cast<float>(kGainTableLast);
        const auto at = static_cast<std::size_t>(y);
        float gain = diffuser.gain_table[kGainTableLast];
        if (at < kGainTableLast) {
            const float f = y - static_cast<float>(at);
            gain = diffuser.gain_table[at] + (diffuser.gain_table[at + 1] - diffuser.gain_table[at]) * f;
        }
        const SinCos rot = fast_sin_cos(princarg(phi));
        rotation_cos[i] = gain * rot.cos;
        rotation_sin[i] = gain * rot.sin;
    }
}

}  // namespace kv::stretch
