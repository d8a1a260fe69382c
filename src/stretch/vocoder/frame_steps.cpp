/*
 * Turns one frame's channel spectra into a rotation per bin, the cosine and sine that carry
 * analysis phases to synthesis phases. combine_channel_spectra merges the channels into a
 * reference, and analyze_frame derives magnitude, flux, phase and true advance from it. Then
 * either reset_transient_phases or propagate_phases moves synth_phase on, and phase_rotation
 * compares it with the analysis phase, using the peaks that propagate_phases found. Bins run from
 * 0 to k inclusive, so arrays hold k + 1 values. Previous magnitudes and phases, synth_phase and
 * the diffuser's counter carry over between frames, which makes the order of calls matter.
 */
#include "stretch/vocoder/frame_steps.hpp"

// The vector helpers below are inlined into their callers: their vector
// arguments never cross a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cmath>
#include <cstring>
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

    // Bins must be asked for in ascending order, because the index never goes back; a new walk
    // needs a new NearestPeak. With peaks at 10 and 14, bin 11 gets 10 and bin 12, equally far
    // from both, gets 14. At least one peak is required.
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

// The scan includes bin k. An empty or silent spectrum gives 0, and a NaN magnitude is passed over
// because the comparison with it is false.
[[nodiscard]] float peak_magnitude(std::span<const float> magnitude, std::size_t k) noexcept {
    float peak = 0.0F;
    for (std::size_t i = 0; i <= k; ++i) peak = std::max(peak, magnitude[i]);
    return peak;
}

// Each step can be undone (the multipliers are odd), so different inputs give different outputs.
// Multiplication wraps modulo 2^32, and mix_hash8 has to follow the same steps.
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
    // A peak without a neighbour on one side is bounded by the end of the spectrum, bin 0 or bin
    // k.
    const std::size_t prev = p > 0 ? peaks[p - 1] : 0;
    const std::size_t next = p + 1 < count ? peaks[p + 1] : k;
    // The valley search stops at the neighbouring peak, so a deeper dip beyond it does not make
    // this peak look more prominent.
    const std::size_t left_from = std::max(j >= kLockReach ? j - kLockReach : 0, prev);
    const std::size_t right_to = std::min(next, j + kLockReach);
    float left = mj;
    for (std::size_t i = left_from; i <= j; ++i) left = std::min(left, magnitude[i]);
    float right = mj;
    for (std::size_t i = j; i <= right_to && i <= k; ++i) right = std::min(right, magnitude[i]);
    // Taking the higher of the two valleys means a peak must stand out on both sides. The floor of
    // a ten-thousandth of the peak avoids a division by zero and caps q at about 10000.
    const float valley = std::max(std::max(left, right), 1e-4F * mj);
    const float q = mj / valley;
    // A peak 4 times its valley or less scores 0, one 7 times scores 0.5 and one 10 times or more
    // scores 1.
    const float w = q <= 4.0F ? 0.0F : (q >= 10.0F ? 1.0F : smooth_step((q - 4.0F) / 6.0F));

    // Unlike the valley search, this window is not cut at neighbouring peaks, so a crowd of
    // similar peaks counts as flat.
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
    // Equal magnitudes give 1 and a single non-zero bin gives 1/n, about 0.077 for the full window
    // of 13 bins. A flatness of 0.71 lies halfway between the limits, so b is 0.5 and the tonality
    // is halved.
    const auto flatness = static_cast<float>(sum * sum / (n * sum_sq));
    const float b = flatness <= 0.62F ? 0.0F : (flatness >= 0.8F ? 1.0F : smooth_step((flatness - 0.62F) / 0.18F));
    return w * (1.0F - b);
}

// Eight bins at a time, with the same operations in the same order as the
// scalar approximations of fast_math.hpp lane by lane (no contraction into
// fused multiply-adds, no reassociation), so every lane equals the scalar
// result bit for bit.
using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline F8 splat(float v) noexcept { return F8{v, v, v, v, v, v, v, v}; }

// The copy through memcpy lets p have any alignment, which the tails and offsets of the callers
// rely on.
[[gnu::always_inline]] inline F8 load8(const float* p) noexcept {
    F8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store8(float* p, F8 v) noexcept { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline F8 abs8(F8 v) noexcept { return reinterpret_cast<F8>(reinterpret_cast<I8>(v) & 0x7FFFFFFF); }

// floor for every value but −0 (which gives +0): no caller passes one.
[[gnu::always_inline]] inline F8 floor8(F8 y) noexcept {
    // Larger values are already whole and may not fit an int32, so they and NaN bypass the integer
    // conversion and come back unchanged.
    const I8 small = abs8(y) < 8388608.0F;  // below 2^23: not yet whole
    const F8 t = __builtin_convertvector(__builtin_convertvector(small ? y : splat(0.0F), I8), F8);
    // The conversion truncates towards zero, which is too high for negative fractions: −1.5
    // becomes −1 and is then lowered to −2.
    const F8 down = t > y ? t - 1.0F : t;
    return small ? down : y;
}

[[gnu::always_inline]] inline F8 princarg8(F8 phi) noexcept { return phi - kTwoPi * floor8(phi / kTwoPi + 0.5F); }

struct SinCos8 {
    F8 sin, cos;
};

[[gnu::always_inline]] inline SinCos8 sin_cos8(F8 theta) noexcept {
    const I8 above = theta > 0.5F * kPi;
    const I8 below = theta < -0.5F * kPi;
    // The polynomials serve only the range ±π/2, so outer angles are mirrored into it. An angle of
    // 2.5 becomes about 0.64, which has the same sine and the opposite cosine; sign restores the
    // cosine.
    theta = above ? kPi - theta : (below ? -kPi - theta : theta);
    const F8 sign = (above | below) ? splat(-1.0F) : splat(1.0F);
    const F8 t = theta * theta;
    const F8 s = theta * (1.0F + t * (-0.16666648F + t * (0.0083329F + t * (-1.98009e-4F + 2.59049e-6F * t))));
    const F8 c = 0.99999994F + t * (-0.49999905F + t * (0.041663583F + t * (-0.0013853705F + 2.315395e-5F * t)));
    return {s, sign * c};
}

[[gnu::always_inline]] inline F8 atan2_8(F8 y, F8 x) noexcept {
    const F8 ax = abs8(x);
    const F8 ay = abs8(y);
    const I8 x_nan = ax != ax;
    const F8 hi = ((ay > ax) | x_nan) ? ay : ax;
    const F8 lo = ((ay < ax) | x_nan) ? ay : ax;
    // Dividing the smaller by the larger keeps a within 0 to 1, and two zeros give 0 instead of
    // NaN. For y = 2, x = 1, a is 0.5 and p about 0.464; the swap below then gives π/2 − 0.464,
    // about 1.107. The quadrant corrections must follow in this order: swap, sign of x, sign of y.
    const F8 a = hi > 0.0F ? lo / hi : splat(0.0F);
    const F8 t = a * a;
    F8 p = a * (0.99999934F +
                t * (-0.3332986F +
                     t * (0.19946535F +
                          t * (-0.13908483F +
                               t * (0.09641838F + t * (-0.055907615F + t * (0.021859808F - 0.0040537254F * t)))))));
    p = ay > ax ? 0.5F * kPi - p : p;
    p = x < 0.0F ? kPi - p : p;
    return y < 0.0F ? -p : p;
}

// fast_exp_neg lane by lane for 0 ≤ a (lanes past 16 are computed and not used).
[[gnu::always_inline]] inline F8 exp_neg8(F8 a) noexcept {
    // The exponent is moved to base 2 and split into a whole and a fractional part. For a = 2, t
    // is about 2.885: the polynomial gives 2^−0.885, about 0.541, and the division by 2^2 gives
    // 0.135.
    const F8 t = 1.442695F * a;
    const F8 y = t < 126.0F ? t : splat(126.0F);
    const F8 whole = floor8(y);
    const F8 f = y - whole;
    const F8 poly =
        0.99999994F + f * (-0.69314325F + f * (0.24018002F + f * (-0.05530109F + f * (0.009212569F - 0.0009482315F * f))));
    const I8 w = __builtin_convertvector(whole, I8);
    // The power of two is built directly in the float's exponent bits. The cap of 126 on y keeps
    // that field at 1 or more, so the factor is a normal number.
    return poly * reinterpret_cast<F8>((127 - w) << 23);
}

// Every bin advanced by true_advance · x.
__attribute__((target_clones("avx2", "default"))) void advance_phases(std::size_t k, const float* advance,
                                                                     float* synth_phase, float x) noexcept {
    std::size_t i = 0;
    // There are k + 1 bins, so k = 1024 leaves bin 1024 to the scalar loop below. Both loops must
    // compute the same thing, or a bin's result would depend on its position.
    for (; i + 8 <= k + 1; i += 8) {
        store8(synth_phase + i, princarg8(load8(synth_phase + i) + load8(advance + i) * x));
    }
    for (; i <= k; ++i) synth_phase[i] = princarg(synth_phase[i] + advance[i] * x);
}

// Each bin locked to its nearest peak (see propagate_phases): the peak walk
// runs bin by bin into a block, the locking eight bins at a time.
__attribute__((target_clones("avx2", "default"))) void lock_to_peaks(std::size_t k, NearestPeak& nearest,
                                                                    const float* analysis_phase, float* synth_phase,
                                                                    bool soft, float sharpness) noexcept {
    constexpr std::size_t kBlock = 64;
    float offset[kBlock], dist2[kBlock], own[kBlock], phase[kBlock], out[kBlock];
    std::int32_t is_peak[kBlock];
    // No bin has this index, so the first bin always fills the cache.
    std::size_t cached_peak = ~std::size_t{0};
    float cached_offset = 0.0F;
    for (std::size_t j0 = 0; j0 <= k; j0 += kBlock) {
        const std::size_t m = std::min(kBlock, k + 1 - j0);
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t j = j0 + i;
            const std::size_t p = nearest.peaks[nearest.for_bin(j)];
            if (p != cached_peak) {
                // Peaks keep their phase, so their offset holds for every bin.
                cached_offset = princarg(synth_phase[p] - analysis_phase[p]);
                cached_peak = p;
            }
            // The squared distance times sharpness, which the stretcher sets to 1/width², gives
            // (d/width)². With a width of 3, a bin 3 away has a = 1 and a lock weight of about
            // 0.37.
            const auto d = static_cast<float>(distance(j, p));
            offset[i] = cached_offset;
            dist2[i] = d * d;
            own[i] = synth_phase[j];
            phase[i] = analysis_phase[j];
            is_peak[i] = p == j ? -1 : 0;
        }
        // With k = 1024 the last block holds one bin and is padded to eight lanes. The padding is
        // zeroed and marked as a peak so that every lane is defined; the copy at the end takes
        // only the m real bins.
        const std::size_t padded = (m + 7) / 8 * 8;
        for (std::size_t i = m; i < padded; ++i) {
            offset[i] = dist2[i] = own[i] = phase[i] = 0.0F;
            is_peak[i] = -1;
        }
        for (std::size_t i = 0; i < padded; i += 8) {
            const F8 mine = load8(own + i);
            const F8 locked = princarg8(load8(offset + i) + load8(phase + i));
            I8 keep;
            std::memcpy(&keep, is_peak + i, sizeof keep);
            F8 result = locked;
            if (soft) {
                const F8 a = load8(dist2 + i) * sharpness;
                const F8 g = exp_neg8(a);
                const SinCos8 o = sin_cos8(mine);
                const SinCos8 l = sin_cos8(locked);
                // The blend adds unit vectors rather than angles because phases wrap: the midpoint
                // of 3.1 and −3.1 should be near π, whereas their plain average is 0.
                const F8 blended = atan2_8((1.0F - g) * o.sin + g * l.sin, (1.0F - g) * o.cos + g * l.cos);
                // Far bins keep their own phase and nearly full locks take the locked phase as it
                // is. At width 3 the cutoff lies past 12 bins, since 12 gives exactly 16 before
                // rounding and 13 gives about 18.8.
                result = a > 16.0F ? mine : (g >= 0.999F ? locked : blended);
            }
            // Peak bins are written back unchanged. Later blocks can therefore still read a peak's
            // phase from synth_phase after its block is done.
            store8(out + i, keep ? mine : result);
        }
        std::copy_n(out, m, synth_phase + j0);
    }
}

// Phase and true advance of every bin (analyze_frame's per-bin phase part).
__attribute__((target_clones("avx2", "default"))) void analyze_phases(std::size_t k, const float* reference_re,
                                                                     const float* reference_im, float* prev_phase,
                                                                     const float* expected_advance, float* phase,
                                                                     float* true_advance) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= k + 1; i += 8) {
        const F8 p = atan2_8(load8(reference_im + i), load8(reference_re + i));
        const F8 expected = load8(expected_advance + i);
        store8(phase + i, p);
        // Only the deviation from the expected advance is wrapped, so whole turns are kept. With a
        // previous phase of 1, a new one of 2 and an expected advance of 7, the deviation −6 wraps
        // to about 0.283 and the true advance is 7.283. The previous phase must be read before the
        // next store replaces it.
        store8(true_advance + i, princarg8(p - load8(prev_phase + i) - expected) + expected);
        store8(prev_phase + i, p);
    }
    for (; i <= k; ++i) {
        const float p = fast_atan2(reference_im[i], reference_re[i]);
        phase[i] = p;
        true_advance[i] = princarg(p - prev_phase[i] - expected_advance[i]) + expected_advance[i];
        prev_phase[i] = p;
    }
}

using U8 = std::uint32_t __attribute__((vector_size(32)));

// Bins left over from the blocks of eight go through mix_hash, so the two must agree for the
// random sequence not to depend on how bins are grouped.
[[gnu::always_inline]] inline U8 mix_hash8(U8 h) noexcept {
    h ^= h >> 16;
    h *= 0x7FEB352DU;
    h ^= h >> 15;
    h *= 0x846CA68BU;
    h ^= h >> 16;
    return h;
}

// The diffused rotation of every bin (phase_rotation's last step): the
// gains bin by bin from the table into a block, the rest eight bins at a
// time. The random value h · 2^−31 − 1 is formed as the signed integer
// h − 2^31 converted to float and scaled by 2^−31: the same single rounding
// of the same exact value as through double.
__attribute__((target_clones("avx2", "default"))) void rotate_diffused(const PhaseDiffuser& diffuser, std::size_t k,
                                                                      const float* synth_phase,
                                                                      const float* analysis_phase, std::uint32_t seed,
                                                                      float* rotation_cos, float* rotation_sin) noexcept {
    constexpr std::size_t kBlock = 64;
    float gain[kBlock];
    const float* amount = diffuser.amount.data();
    const float* table = diffuser.gain_table.data();
    // The seed is the same for the whole frame, so its multiplication is done once; the bin number
    // is mixed in separately. The same seed and bin therefore repeat the same random value.
    const std::uint32_t seeded = seed * 0x9E3779B1U;
    for (std::size_t j0 = 0; j0 <= k; j0 += kBlock) {
        const std::size_t m = std::min(kBlock, k + 1 - j0);
        for (std::size_t i = 0; i < m; ++i) {
            const float y = std::clamp(amount[j0 + i], 0.0F, 1.0F) * static_cast<float>(kGainTableLast);
            const auto at = static_cast<std::size_t>(y);
            float g = table[kGainTableLast];
            // An amount of 1 gives y = 64 and takes the last entry directly, since interpolation
            // would read one past the table. An amount of 0.505 gives y = 32.32 and blends entries
            // 32 and 33.
            if (at < kGainTableLast) {
                const float f = y - static_cast<float>(at);
                g = table[at] + (table[at + 1] - table[at]) * f;
            }
            gain[i] = g;
        }
        std::size_t i = 0;
        for (; i + 8 <= m; i += 8) {
            const std::size_t j = j0 + i;
            const auto first = static_cast<std::uint32_t>(j);
            const U8 bins = U8{first, first + 1, first + 2, first + 3, first + 4, first + 5, first + 6, first + 7};
            const U8 h = mix_hash8(seeded ^ (bins * 0x85EBCA6BU));
            const I8 centred = reinterpret_cast<I8>(h ^ 0x80000000U);
            const F8 r = __builtin_convertvector(centred, F8) * 0x1p-31F;
            // r runs from −1 to 1, so the random part stays within ±π times the amount. An amount
            // of 0 leaves the plain difference of the two phases.
            const F8 phi = load8(synth_phase + j) - load8(analysis_phase + j) + load8(amount + j) * kPi * r;
            const SinCos8 rot = sin_cos8(princarg8(phi));
            const F8 g = load8(gain + i);
            store8(rotation_cos + j, g * rot.cos);
            store8(rotation_sin + j, g * rot.sin);
        }
        for (; i < m; ++i) {
            const std::size_t j = j0 + i;
            const std::uint32_t h = mix_hash(seeded ^ (static_cast<std::uint32_t>(j) * 0x85EBCA6BU));
            const auto r = static_cast<float>(static_cast<double>(h) * 0x1p-31 - 1.0);
            const float phi = synth_phase[j] - analysis_phase[j] + amount[j] * kPi * r;
            const SinCos rot = fast_sin_cos(princarg(phi));
            rotation_cos[j] = gain[i] * rot.cos;
            rotation_sin[j] = gain[i] * rot.sin;
        }
    }
}

}  // namespace

// Pass the largest k that will be used; smaller ones then fit the same arrays. The tonality array
// is indexed by peak number, not by bin, and there are fewer peaks than bins.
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
        // A random phase spread over ±πa scales the mean of a frame by sin(πa)/(πa), and s is that
        // factor squared. The remaining power adds incoherently over the eight frames that overlap
        // at a hop of an eighth of the window. The gain makes up for the loss: 1 at entry 0, about
        // 1.44 at entry 32 and √8, about 2.83, at entry 64.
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
        // The loudest energy starts below zero so that a silent bin still selects channel 0.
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
        // Two equal channels in phase give a sum with twice their total energy. Values of 1 and
        // −0.9 give 0.01 against a limit of 0.4525, so the second is flipped and the reference
        // becomes 1.9.
        if (sr * sr + si * si < 0.25F * energy) {
            // The channels cancel: align each with the loudest before summing.
            const float lr = re[loudest][i], li = im[loudest][i];
            sr = 0.0F;
            si = 0.0F;
            for (std::size_t c = 0; c < channels; ++c) {
                const float r = re[c][i], m = im[c][i];
                // A negative dot product means the channel points away from the loudest one by
                // more than a quarter turn.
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
        out.magnitude[i] = mag;
        // The flux needs the last frame's magnitude, so it is taken before the memory is
        // overwritten. Analysing the same frame twice would give a flux of zero.
        out.flux[i] = mag - memory.prev_magnitude[i];
        memory.prev_magnitude[i] = mag;
        total += mag;
    }
    analyze_phases(k, reference_re.data(), reference_im.data(), memory.prev_phase.data(),
                   memory.expected_advance.data(), out.analysis_phase.data(), out.true_advance.data());
    const float peak = peak_magnitude(out.magnitude, k);
    float score = 0.0F;
    const auto kf = static_cast<float>(k);
    // The lowest four bins are left out of the score, though they still count in total. For k
    // below 4 only bin k is scored.
    for (std::size_t i = std::min<std::size_t>(k, 4); i <= k; ++i) {
        if (out.flux[i] > 0.0F && out.magnitude[i] > 0.01F * peak) {
            // The weight rises from 1 at the bottom to 2 at bin k, so rises in high bins count for
            // more; bin 512 of 1024 weighs 1.5.
            score += (1.0F + static_cast<float>(i) / kf) * out.flux[i];
        }
    }
    // Dividing by the total magnitude makes the score independent of level, and near silence gives
    // 0 rather than an unstable quotient.
    return total > 1e-9F ? score / total : 0.0F;
}

void reset_transient_phases(std::size_t k, const FrameAnalysis& frame, std::span<float> synth_phase,
                            float x) noexcept {
    const float peak = peak_magnitude(frame.magnitude, k);
    for (std::size_t j = 0; j <= k; ++j) {
        // This is the test that analyze_frame scores with, but over all bins. Rising bins restart
        // from their analysis phase, while the others continue as in propagate_phases. Calling
        // both for one frame would advance those bins twice.
        if (frame.flux[j] > 0.0F && frame.magnitude[j] > 0.01F * peak) {
            synth_phase[j] = frame.analysis_phase[j];
        } else {
            synth_phase[j] = princarg(synth_phase[j] + frame.true_advance[j] * x);
        }
    }
}

std::size_t propagate_phases(std::size_t k, const FrameAnalysis& frame, std::span<float> synth_phase,
                             std::span<std::size_t> peaks, float x, bool soft, float sharpness) noexcept {
    // Every bin is advanced before locking because lock_to_peaks takes its offsets from the peaks'
    // new phases. When no peak is found, these advanced phases stand as the result.
    advance_phases(k, frame.true_advance.data(), synth_phase.data(), x);
    if (k < 2) return 0;
    const std::span<const float> m = frame.magnitude;
    std::size_t count = 0;
    for (std::size_t j = 1; j < k; ++j) {
        // Strict on the left, not on the right: a flat top yields its lowest bin.
        if (!(m[j] > 1e-6F && m[j] > m[j - 1] && m[j] >= m[j + 1])) continue;
        // A peak must also beat the bins two away, where they exist, with the same rule for ties.
        // Magnitudes 1, 3, 3, 1 give a peak at the first 3 only. Peaks are therefore at least
        // three bins apart, and they are listed in ascending order as NearestPeak needs.
        if (j >= 2 && !(m[j] > m[j - 2])) continue;
        if (j + 2 <= k && !(m[j] >= m[j + 2])) continue;
        peaks[count++] = j;
    }
    if (count == 0) return 0;
    NearestPeak nearest{peaks, count};
    lock_to_peaks(k, nearest, frame.analysis_phase.data(), synth_phase.data(), soft, sharpness);
    return count;
}

void phase_rotation(PhaseDiffuser& diffuser, std::size_t k, std::span<const float> magnitude,
                    std::span<const float> synth_phase, std::span<const float> analysis_phase,
                    std::span<const std::size_t> peaks, std::size_t peak_count, float amount,
                    std::span<float> rotation_cos, std::span<float> rotation_sin) noexcept {
    // The counter moves on even when nothing is diffused, so the random sequence depends only on
    // the number of frames since the last reset.
    const std::uint32_t seed = diffuser.hop_counter++;
    const float spread = std::min(amount, 1.0F);
    // The negated comparison also sends a NaN amount here, to the plain rotation without random
    // phase or gain.
    if (peak_count == 0 || !(spread > 0.0F)) {
        for (std::size_t i = 0; i <= k; ++i) {
            const SinCos r = fast_sin_cos(princarg(synth_phase[i] - analysis_phase[i]));
            rotation_cos[i] = r.cos;
            rotation_sin[i] = r.sin;
        }
        return;
    }
    // The ramp depends only on k, so it is rebuilt only when the resolution changes.
    if (diffuser.ramp_bins != k) {
        const auto kf = static_cast<float>(k);
        for (std::size_t i = 0; i <= k; ++i) {
            const float f = static_cast<float>(i) / kf;
            // Low bins are not diffused. For k = 1024 the ramp is 0 up to bin 10 and 1 from bin
            // 62.
            diffuser.ramp[i] = f <= 0.01F ? 0.0F : (f >= 0.06F ? 1.0F : smooth_step((f - 0.01F) / 0.05F));
        }
        diffuser.ramp_bins = k;
    }
    // The tonalities must all be ready before the bin loop, which also looks at the peak after the
    // nearest one.
    for (std::size_t p = 0; p < peak_count; ++p) {
        diffuser.tonality[p] = peak_tonality(magnitude, k, peaks, peak_count, p);
    }
    NearestPeak nearest{peaks, peak_count};
    for (std::size_t i = 0; i <= k; ++i) {
        const std::size_t p = nearest.for_bin(i);
        float protection = 0.0F;
        // The neighbours on either side are checked too, because a strongly tonal peak slightly
        // farther away can protect a bin more than a weak one close by.
        for (std::size_t q = p > 0 ? p - 1 : 0; q <= p + 1 && q < peak_count; ++q) {
            const std::size_t d = distance(peaks[q], i);
            if (d >= kProtectReach) continue;
            // Protection is full up to 2 bins away, half at 5 and one sixth at 7. It reaches 0 at
            // 8, where kProtectReach cuts off, so the two values belong together.
            const float near = std::clamp((8.0F - static_cast<float>(d)) / 6.0F, 0.0F, 1.0F);
            protection = std::max(protection, near * diffuser.tonality[q]);
        }
        // A bin next to a fully tonal peak gets 0 and keeps its exact phase. The product stays
        // within 0 to 1, the range of the gain table.
        diffuser.amount[i] = diffuser.ramp[i] * spread * (1.0F - protection);
    }
    rotate_diffused(diffuser, k, synth_phase.data(), analysis_phase.data(), seed, rotation_cos.data(),
                    rotation_sin.data());
}

}  // namespace kv::stretch
