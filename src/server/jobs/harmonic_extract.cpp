/*
 * Lifts single notes out of a signal and puts a pitch-shifted, rescaled copy back. bake_channel
 * hands batches of notes to worker threads; each runs extract_note_span on the same unchanged
 * input, and add_note_span then adds replacement minus extracted on the calling thread, in note
 * order. The extraction itself is one pass of overlapping FFT frames in which a mask follows the
 * note's partials. The mask's release and the attack detector carry state from frame to frame, so
 * frames must run in order from the start of the signal. Settings pass through
 * sanitise_extract_config before the pass uses them.
 */
#include "server/jobs/harmonic_extract.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "audio/mixer/clips/offline_stretchers.hpp"
#include "audio/mixer/clips/warp_render.hpp"
#include "platform/processors.hpp"
#include "platform/thread.hpp"

namespace kv::server {
namespace {

// Sizes the fixed per-partial arrays in extract_span. sanitise_extract_config caps max_harmonics
// at this value, which is why the partial loop indexes those arrays without a check.
constexpr std::size_t kMaxPartials = 96;
// 256 steps plus one end point, so that interpolation may read entry j + 1 in the last step too.
constexpr std::size_t kGaussEntries = 257;
// As neighbour_limit, infinity means the limit is off.
constexpr float kInf = std::numeric_limits<float>::infinity();
// The smallest window sum the overlap-add divides by, as a share of the
// sum where the frames overlap fully.
constexpr double kWindowSumFloorShare = 0.05;

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. NaN gives 0, and values near the ends
// of the 64-bit range saturate, because casting an out-of-range double to an integer is undefined.
std::int64_t round_half_away(double x) noexcept {
    if (!(x == x)) return 0;
    const double r = std::round(x);
    if (r >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.0e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Drops the fraction, so 44100.7 gives 44100. The negated test also sends NaN to 0, and the upper
// test keeps the cast within range.
std::uint32_t rate_as_u32(float rate) noexcept {
    if (!(rate > 0.0F)) return 0;
    if (rate >= 4294967295.0F) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rate);
}

// Divides by n rather than n - 1, which makes the window periodic: a Hann window of 4 is 0, 0.5,
// 1, 0.5. The same window is applied before the analysis and again after the resynthesis.
std::vector<float> analysis_window(std::size_t n, bool blackman_harris) {
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        w[i] = blackman_harris ? static_cast<float>(0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2.0 * x) -
                                                    0.01168 * std::cos(3.0 * x))
                               : static_cast<float>(0.5 - 0.5 * std::cos(x));
    }
    return w;
}

// exp(-d²/2) for d from 0 to 3 in steps of 3/256. The last entry is about 0.011, small enough for
// the spread of a partial to be cut there.
std::array<float, kGaussEntries> gauss_table() {
    std::array<float, kGaussEntries> g{};
    for (std::size_t i = 0; i < kGaussEntries; ++i) {
        const double d = 3.0 * static_cast<double>(i) / 256.0;
        g[i] = static_cast<float>(std::exp(-0.5 * d * d));
    }
    return g;
}

// The middle of three values without sorting: for 1, 9, 4 it takes the larger of min(1, 9) = 1 and
// min(9, 4) = 4, which is 4.
float median3(float a, float b, float c) noexcept { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

HarmonicExtractConfig bake_extract_config(std::uint32_t sample_rate) noexcept {
    HarmonicExtractConfig c;
    c.sample_rate = static_cast<float>(sample_rate);
    return c;
}

// n must be a power of two, since the count of trailing zero bits serves as its logarithm. rev
// holds each index with its bits reversed: for n = 8, index 3 (011) maps to 6 (110).
PitchFftPlan new_pitch_fft_plan(std::size_t n) {
    PitchFftPlan p;
    p.n = n;
    const int bits = std::countr_zero(n);
    p.rev.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t r = 0;
        for (int b = 0; b < bits; ++b) r |= static_cast<std::uint32_t>(((i >> b) & 1U) << (bits - 1 - b));
        p.rev[i] = r;
    }
    p.cos_table.reserve(n > 0 ? n - 1 : 0);
    p.sin_table.reserve(n > 0 ? n - 1 : 0);
    // The twiddle factors lie stage after stage: stages 2, 4 and 8 take 1, 2 and 4 entries, n - 1
    // in total. pitch_fft_transform walks the tables in exactly this order.
    for (std::size_t d = 2; d <= n; d *= 2) {
        for (std::size_t j = 0; j < d / 2; ++j) {
            const double a = -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(d);
            p.cos_table.push_back(static_cast<float>(std::cos(a)));
            p.sin_table.push_back(static_cast<float>(std::sin(a)));
        }
    }
    return p;
}

// Works in place. Sign 1 is the forward transform; -1 conjugates the twiddle factors for the
// inverse, which is left unscaled, so the caller divides by n. Buffers shorter than the plan, or a
// plan below 2, are left untouched.
void pitch_fft_transform(const PitchFftPlan& plan, std::span<float> re, std::span<float> im, int sign) noexcept {
    const std::size_t n = plan.n;
    if (re.size() < n || im.size() < n || n < 2) return;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = plan.rev[i];
        // Each pair is swapped only from its lower index; without the test the second visit would
        // undo the first.
        if (i < r) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
    }
    const auto sgn = static_cast<float>(sign);
    std::size_t table = 0;
    for (std::size_t d = 2; d <= n; d *= 2) {
        const std::size_t half = d / 2;
        const float* ct = plan.cos_table.data() + table;
        const float* st = plan.sin_table.data() + table;
        for (std::size_t b = 0; b < n; b += d) {
            for (std::size_t j = 0; j < half; ++j) {
                const float c = ct[j];
                const float s = st[j] * sgn;
                const std::size_t u = b + j, v = u + half;
                // Both products are taken before re[v] and im[v] are overwritten, and the v
                // outputs are written before the u inputs change. Reordering these lines would mix
                // old and new values.
                const float tr = c * re[v] - s * im[v];
                const float ti = c * im[v] + s * re[v];
                re[v] = re[u] - tr;
                im[v] = im[u] - ti;
                re[u] += tr;
                im[u] += ti;
            }
        }
        table += half;
    }
}

// Makes any settings usable by extract_span. Tests of the form "x > 0 ? x : default" are also
// false for NaN, so NaN falls back to the default along with zero and negative values.
HarmonicExtractConfig sanitise_extract_config(const HarmonicExtractConfig& in) noexcept {
    HarmonicExtractConfig c = in;
    // Clamps first, then rounds up to a power of two as the FFT plan needs: 1000 becomes 1024. The
    // upper bound is itself a power of two, so rounding cannot pass it.
    c.fft_size = std::bit_ceil(std::clamp<std::size_t>(in.fft_size, 256, 16384));
    // A hop of 0 becomes a sixteenth of the FFT size, so later divisions by the hop are defined.
    // At most half the FFT size keeps neighbouring frames overlapping.
    c.hop = std::clamp(in.hop, c.fft_size / 16, c.fft_size / 2);
    // 0 asks for as many partials as the arrays hold.
    c.max_harmonics = in.max_harmonics == 0 || in.max_harmonics >= kMaxPartials ? kMaxPartials : in.max_harmonics;
    c.sample_rate = in.sample_rate > 0.0F ? in.sample_rate : 48000.0F;
    c.inharmonicity = std::isfinite(in.inharmonicity) ? in.inharmonicity : 0.0F;
    c.tolerance_cents = in.tolerance_cents > 0.0F ? in.tolerance_cents : 45.0F;
    c.min_tolerance_bins = std::isfinite(in.min_tolerance_bins) ? std::max(in.min_tolerance_bins, 0.5F) : 1.5F;
    c.residual_weight = std::isfinite(in.residual_weight) ? std::clamp(in.residual_weight, 0.25F, 8.0F) : 1.0F;
    c.mask_floor = std::isfinite(in.mask_floor) ? std::clamp(in.mask_floor, 0.0F, 0.5F) : 0.006F;
    c.neighbour_limit = in.neighbour_limit > 1.0F ? in.neighbour_limit : kInf;
    c.release_ms = std::isfinite(in.release_ms) ? std::clamp(in.release_ms, 0.0F, 500.0F) : 25.0F;
    c.transient_hold_ms = std::isfinite(in.transient_hold_ms) ? std::clamp(in.transient_hold_ms, 0.0F, 500.0F) : 45.0F;
    c.onset_ratio = std::isfinite(in.onset_ratio) ? std::max(in.onset_ratio, 1.0F) : 1.7F;
    return c;
}

namespace {

// The note's extracted part over [first, first + samples.size()), the note's
// own span; it is zero everywhere else.
struct ExtractedSpan {
    // Position of samples[0] in the whole signal.
    std::size_t first = 0;
    std::vector<float> samples;
};

// For each frame: look up the pitch, transform, detect an attack, build a mask from the partials,
// smooth it over frequency and time, then overlap-add the masked frame if it reaches the note's
// span.
ExtractedSpan extract_span(std::span<const float> samples, const BakeNote& note, const HarmonicExtractConfig& config) {
    const std::size_t total = samples.size();
    ExtractedSpan out;
    const HarmonicExtractConfig c = sanitise_extract_config(config);
    const std::size_t n = c.fft_size;
    const std::size_t hop = c.hop;
    const std::size_t bins = n / 2 + 1;
    const float sr = c.sample_rate;
    const float delta = sr / static_cast<float>(n);
    const float nyquist = sr / 2.0F;
    const float hop_secs = static_cast<float>(hop) / sr;
    std::size_t hold_frames = 0;
    if (c.transient_hold_ms > 0.0F) {
        // The hold counted in whole frames, from 1 to 64. With a hop of 512 at 48000 Hz a frame
        // step is 10.67 ms, so 45 ms gives 4 frames.
        hold_frames = static_cast<std::size_t>(
            std::clamp<std::int64_t>(round_half_away(c.transient_hold_ms * 0.001F / hop_secs), 1, 64));
    }
    // The share of the old mask kept per frame while it falls: about 0.65 for 25 ms and a step of
    // 10.67 ms. Zero lets the mask drop at once.
    const float release = c.release_ms > 0.0F ? std::exp(-hop_secs / (c.release_ms * 0.001F)) : 0.0F;
    const float mean_coeff = std::exp(-hop_secs / 0.3F);
    // Cents as a fraction of the frequency: 45 cents give about 0.0263, or 26.3 Hz at 1000 Hz.
    const float rho = std::exp2(c.tolerance_cents / 1200.0F) - 1.0F;
    const float tol_min = c.min_tolerance_bins * delta;
    const std::vector<float> w = analysis_window(n, c.blackman_harris);
    const std::array<float, kGaussEntries> gauss = gauss_table();
    const PitchFftPlan plan = new_pitch_fft_plan(n);

    std::vector<float> re(n), im(n), mag(bins), prev(bins, 0.0F), power(bins), mask(bins), smooth(bins),
        state(bins, 0.0F);
    std::array<float, kMaxPartials> tol{}, freq{}, amp{}, raw{}, med{};

    bool primed = false;
    float mean = 0.0F;
    std::size_t hold = 0;

    const std::size_t frames = (total + hop - 1) / hop;
    const std::size_t contour_len = note.contour.size();
    // Only the note's own span is kept: frames from its end on reach none
    // of it, and frames ending before it only carry the mask's and the
    // attack detector's state forward, so they are analysed but not
    // resynthesised.
    const std::size_t kept_from = std::min<std::uint64_t>(note.start_sample, total);
    // A note whose end lies before its start gives an empty span here; otherwise kept_to -
    // kept_from would wrap around.
    const std::size_t kept_to = std::max<std::size_t>(kept_from, std::min<std::uint64_t>(note.end_sample, total));
    // The first resynthesised frame ends past kept_from, the last starts
    // before kept_to.
    const std::size_t base = kept_from >= n ? ((kept_from - n) / hop + 1) * hop : 0;
    // Index 0 stands for sample base, and the n extra samples hold the tail of the last frame.
    // With a span from 10000, n = 4096 and hop 1024, base is 6144: that frame ends at 10240, while
    // the one before ends at 9216 and misses the span.
    std::vector<float> acc(kept_to + n - std::min(base, kept_to), 0.0F), wsum(acc.size(), 0.0F);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t s = i * hop;
        if (s >= kept_to) break;
        float f = note.f0_hz;
        if (contour_len == 1) {
            f = note.contour[0];
        } else if (contour_len > 1) {
            // The contour is stretched over the whole signal, not over the note, and read at the
            // frame's centre. With 101 points, a centre halfway through gives point 50. Late
            // frames can be centred past the end, hence the cap at 1.
            const double p = std::min(1.0, (static_cast<double>(n / 2) + static_cast<double>(s)) /
                                               static_cast<double>(total));
            const auto at = round_half_away(p * static_cast<double>(contour_len - 1));
            f = note.contour[static_cast<std::size_t>(std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(contour_len - 1)))];
        }
        for (std::size_t j = 0; j < n; ++j) {
            // Frames running past the end of the signal are padded with zeros.
            re[j] = s + j < total ? samples[s + j] * w[j] : 0.0F;
            im[j] = 0.0F;
        }
        pitch_fft_transform(plan, re, im, 1);
        for (std::size_t k = 0; k < bins; ++k) mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);

        // Attack detector: a rise of the note band's spectral flux lifts the
        // mask for a short hold, so the attack goes with the note.
        float attack = 0.0F;
        // The flux is measured from half the fundamental up to its 24th multiple, so that events
        // elsewhere in the spectrum count less. Without a positive pitch the whole spectrum is
        // used.
        if (hold_frames > 0) {
            std::size_t lo = 0, hi = bins - 1;
            if (f > 0.0F) {
                lo = std::min(bins - 1, static_cast<std::size_t>(std::max(0.0F, std::floor(f / 2.0F / delta))));
                const float top = std::floor(std::min(24.0F * f, nyquist) / delta);
                hi = std::max(lo, std::min(bins - 1, static_cast<std::size_t>(std::max(0.0F, top))));
            }
            float sum = 0.0F, rise = 0.0F;
            for (std::size_t k = lo; k <= hi; ++k) {
                sum += mag[k];
                rise += std::max(mag[k] - prev[k], 0.0F);
            }
            // The newly risen share of the band's magnitude, between 0 and 1; near silence counts
            // as no rise.
            const float d = sum > 1e-9F ? rise / sum : 0.0F;
            // The first frame only sets the mean. It is compared with an all-zero prev, so
            // everything in it looks like a rise.
            if (!primed) {
                mean = d;
                primed = true;
            } else {
                // Tested before the mean takes in d, so an attack is not measured against a mean
                // it has raised itself. With a mean of 0.10 and a ratio of 1.7, d must exceed
                // 0.17.
                if (d > 0.05F && d > c.onset_ratio * mean) hold = hold_frames;
                mean = d * (1.0F - mean_coeff) + mean * mean_coeff;
                if (hold > 0) {
                    // A falling raised cosine: a hold of 4 frames gives 1, 0.85, 0.5 and 0.15.
                    attack = 0.5F + 0.5F * std::cos(static_cast<float>(hold_frames - hold) * std::numbers::pi_v<float> /
                                                    static_cast<float>(hold_frames));
                    --hold;
                }
            }
        }

        // A frame without a usable pitch takes nothing, not even the mask floor, and clearing
        // state stops an earlier mask from ringing on into it. The detector's values are still
        // carried forward.
        if (!(f > 0.0F) || f >= nyquist) {
            std::fill(mask.begin(), mask.end(), 0.0F);
            std::fill(state.begin(), state.end(), 0.0F);
        } else {
            // Partials near their expected frequencies.
            std::size_t count = 0;
            const float b = c.inharmonicity;
            for (std::size_t m = 0; m < c.max_harmonics; ++m) {
                const auto k = static_cast<float>(m + 1);
                // Inharmonicity stretches the higher partials upward; at 0 this is exactly k times
                // f. The negated tests below also end the loop when the result is NaN.
                const float x = k * f * std::sqrt(1.0F + b * k * k);
                if (!(x > 0.0F) || !(x < nyquist)) break;
                const float next = (k + 1.0F) * f * std::sqrt(1.0F + b * (k + 1.0F) * (k + 1.0F));
                float t = rho * x;
                // The tolerance stays within a sixth of the gap to the next partial, so neighbours
                // do not claim the same peak. At 200 Hz and 45 cents, partial 10 would get 52.7 Hz
                // but is held to 33.3 Hz. The minimum in bins comes last and wins for low notes.
                const float spacing = (next - x) / 6.0F;
                if (std::isfinite(spacing)) t = std::min(t, spacing);
                t = std::max(t, tol_min);
                const std::int64_t centre = round_half_away(x / delta);
                const auto half = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(t / delta)));
                // Starts at bin 1, so the constant offset in bin 0 is never taken for a partial.
                const std::int64_t from = std::max<std::int64_t>(1, centre - half);
                const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(bins) - 1, centre + half);
                float a = 0.0F;
                std::int64_t peak = -1;
                for (std::int64_t q = from; q <= to; ++q) {
                    if (peak < 0 || mag[static_cast<std::size_t>(q)] > a) {
                        a = mag[static_cast<std::size_t>(q)];
                        peak = q;
                    }
                }
                if (peak < 0) a = 0.0F;
                float fr = x;
                if (a > 0.0F) {
                    auto q = static_cast<float>(peak);
                    const auto qi = static_cast<std::size_t>(peak);
                    if (qi > 0 && qi + 1 < bins) {
                        const float la = std::log(mag[qi - 1] + 1e-20F);
                        const float lb = std::log(mag[qi] + 1e-20F);
                        const float lc = std::log(mag[qi + 1] + 1e-20F);
                        // A parabola through the logarithms of the peak and its two neighbours
                        // places the peak between bins. Log values 1, 2 and 1.5 give an offset of
                        // +0.17, towards the louder side. Half a bin or more means the middle bin
                        // is no true peak, and the offset is ignored.
                        const float den = la - 2.0F * lb + lc;
                        if (std::fabs(den) > 1e-12F) {
                            const float offset = 0.5F * (la - lc) / den;
                            if (std::fabs(offset) < 0.5F) q += offset;
                        }
                    }
                    fr = std::clamp(q * delta, x - t, x + t);
                }
                tol[m] = t;
                freq[m] = fr;
                amp[m] = a;
                // Kept from before the neighbour limit, so the attack lift can tell how much the
                // limit removed.
                raw[m] = a;
                count = m + 1;
            }
            // Caps a partial that stands far above its neighbours, as one shared with another
            // sound may. With a limit of 2, amplitudes 1, 10, 1.5 have the median 1.5, so the 10
            // becomes 3. All medians are taken before any amplitude changes.
            if (std::isfinite(c.neighbour_limit) && count > 2) {
                med[0] = amp[0];
                med[count - 1] = amp[count - 1];
                for (std::size_t m = 1; m + 1 < count; ++m) med[m] = median3(amp[m - 1], amp[m], amp[m + 1]);
                for (std::size_t m = 0; m < count; ++m) amp[m] = std::min(amp[m], c.neighbour_limit * med[m]);
            }

            // Each partial's power spread as a Gaussian as wide as its tolerance.
            std::fill(power.begin(), power.end(), 0.0F);
            for (std::size_t m = 0; m < count; ++m) {
                if (!(amp[m] > 0.0F)) continue;
                const std::int64_t span = static_cast<std::int64_t>(std::ceil(3.0F * tol[m] / delta));
                const std::int64_t centre = round_half_away(freq[m] / delta);
                const std::int64_t from = std::max<std::int64_t>(0, centre - span);
                const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(bins) - 1, centre + span);
                const float a2 = amp[m] * amp[m];
                for (std::int64_t q = from; q <= to; ++q) {
                    const float x = std::fabs(static_cast<float>(q) * delta - freq[m]) / tol[m];
                    if (!(x < 3.0F)) continue;
                    const float pos = x * 256.0F / 3.0F;
                    // Three tolerances map onto the table's 256 steps. Capping j at the last but
                    // one entry keeps j + 1 inside the table.
                    const auto j = std::min<std::size_t>(static_cast<std::size_t>(pos), kGaussEntries - 2);
                    const float g = gauss[j] + (gauss[j + 1] - gauss[j]) * (pos - static_cast<float>(j));
                    power[static_cast<std::size_t>(q)] += a2 * g;
                }
            }
            for (std::size_t k = 0; k < bins; ++k) {
                const float h = power[k];
                // The partials' share of the bin's power, with the rest weighted: for a bin power
                // of 10 and h = 4, weight 1 gives 0.4 and weight 2 gives 0.25. The tiny constant
                // avoids 0/0 in silent bins.
                mask[k] = h / (std::max(mag[k] * mag[k] - h, 0.0F) * c.residual_weight + h + 1e-20F);
            }

            // Attack lift over the note's band.
            if (attack > 0.0F && count > 0) {
                float top_amp = 0.0F;
                for (std::size_t m = 0; m < count; ++m) top_amp = std::max(top_amp, amp[m]);
                std::size_t top = count - 1;
                // The lift reaches up to the highest partial with at least 2% of the strongest
                // amplitude, but at least to the fourth where there are that many.
                if (top_amp > 0.0F) {
                    top = 0;
                    for (std::size_t m = 0; m < count; ++m) {
                        if (amp[m] >= 0.02F * top_amp) top = m;
                    }
                    top = std::max(top, std::min<std::size_t>(count - 1, 3));
                }
                const float lo_f = f / 2.0F;
                const float hi_f = std::min(1.15F * freq[top], nyquist);
                const auto first_bin = static_cast<std::size_t>(std::max(0.0F, std::floor(lo_f / delta)));
                const std::size_t last_bin =
                    std::min(bins - 1, static_cast<std::size_t>(std::max(0.0F, std::ceil(hi_f / delta))));
                if (lo_f < hi_f && first_bin < last_bin) {
                    float kept = 0.0F, found = 0.0F;
                    for (std::size_t m = 0; m <= top; ++m) {
                        kept += amp[m] * amp[m];
                        found += raw[m] * raw[m];
                    }
                    if (found > 1e-20F) {
                        // Scaled by the share of the partials' energy that survived the neighbour
                        // limit, so an attack that seems to belong partly to other sounds is
                        // lifted less.
                        const float lift = attack * std::clamp(kept / found, 0.0F, 1.0F);
                        if (lift > 0.0F) {
                            // The band's edges fade over a quarter octave each, a factor of
                            // 1.1892. In a band too narrow for both fades, they meet at its
                            // geometric middle.
                            float e1 = lo_f * 1.1892071F;
                            float e2 = hi_f / 1.1892071F;
                            if (e1 >= e2) e1 = e2 = std::sqrt(lo_f * hi_f);
                            for (std::size_t q = first_bin; q <= last_bin; ++q) {
                                const float phi = static_cast<float>(q) * delta;
                                float g = 1.0F;
                                if (phi <= lo_f || phi >= hi_f) {
                                    g = 0.0F;
                                } else if (phi < e1) {
                                    g = 0.5F - 0.5F * std::cos((phi - lo_f) * std::numbers::pi_v<float> / (e1 - lo_f));
                                } else if (phi > e2) {
                                    g = 0.5F - 0.5F * std::cos((hi_f - phi) * std::numbers::pi_v<float> / (hi_f - e2));
                                }
                                // The larger value wins, so the lift never weakens what the
                                // partials already claim.
                                mask[q] = std::max(mask[q], g * lift);
                            }
                        }
                    }
                }
            }

            smooth[0] = mask[0];
            smooth[bins - 1] = mask[bins - 1];
            // Blurs over three bins into a second buffer, since blurring in place would read
            // neighbours already changed.
            for (std::size_t k = 1; k + 1 < bins; ++k) {
                smooth[k] = 0.25F * mask[k - 1] + 0.5F * mask[k] + 0.25F * mask[k + 1];
            }
            for (std::size_t k = 0; k < bins; ++k) {
                // Rises at once and falls slowly: from 1.0 towards 0.2 with release 0.65, the next
                // value is 0.72. state is kept without the floor, so the floor does not build up
                // from frame to frame.
                state[k] = smooth[k] >= state[k] ? smooth[k] : (1.0F - release) * smooth[k] + release * state[k];
                mask[k] = state[k] * (1.0F - c.mask_floor) + c.mask_floor;
            }
        }

        if (s + n > kept_from) {
            for (std::size_t k = 0; k <= n / 2; ++k) {
                re[k] *= mask[k];
                im[k] *= mask[k];
            }
            // The upper half must be the mirrored conjugate of the masked lower half, or the
            // inverse would not come out real. Bins 0 and n/2 have no partner.
            for (std::size_t j = 1; j < n / 2; ++j) {
                re[n - j] = re[j];
                im[n - j] = -im[j];
            }
            pitch_fft_transform(plan, re, im, -1);
            const float scale = 1.0F / static_cast<float>(n);
            for (std::size_t j = 0; j < n; ++j) {
                // The window is applied a second time, so the squared window is summed beside it
                // and divided out after the loop. The scale undoes the gain of the two unscaled
                // transforms.
                acc[s - base + j] += re[j] * w[j] * scale;
                wsum[s - base + j] += w[j] * w[j];
            }
        }
        // This frame's magnitudes become the next frame's reference; the old buffer is refilled
        // there. It runs for skipped frames too, because the attack detector needs an unbroken
        // sequence.
        std::swap(prev, mag);
    }

    // Where only the first frame's rising edge covers a sample (a note from
    // sample 0 on), the window sum falls to nearly nothing and dividing by
    // it turns the mask's leakage into a spike that the bake's peak guard
    // then pays for over the whole result. Sums below a small share of the
    // full overlap are held at that floor, so the part fades in there.
    double full_overlap = 0.0;
    for (const float v : w) full_overlap += static_cast<double>(v) * v;
    // The full overlap averages the squared window's sum over the hop: a Hann window of 4096 with
    // hop 1024 gives 1536 / 1024 = 1.5, hence a floor of 0.075.
    const auto floor = static_cast<float>(full_overlap / static_cast<double>(hop) * kWindowSumFloorShare);
    out.first = kept_from;
    out.samples.resize(kept_to - kept_from);
    for (std::size_t t = kept_from; t < kept_to; ++t) {
        const std::size_t i = t - base;
        out.samples[t - kept_from] = acc[i] / std::max(wsum[i], floor);
    }
    return out;
}

// Gains within 0.0001 of 1 count as unchanged. NaN compares false, so it leaves the replacement
// unscaled.
bool scales_replacement(const BakeNote& note) noexcept { return std::fabs(note.gain - 1.0F) > 1e-4F; }

}  // namespace

// The whole-length form: the extracted part is laid into a silent buffer as long as the input, and
// the shift runs over all of it. An empty input gives empty results.
ExtractedNote extract_note_harmonics(std::span<const float> samples, const BakeNote& note,
                                     const HarmonicExtractConfig& config, bool preserve_formants) {
    const std::size_t total = samples.size();
    ExtractedNote out;
    if (total == 0) return out;
    const ExtractedSpan span = extract_span(samples, note, config);
    out.extracted.assign(total, 0.0F);
    std::copy(span.samples.begin(), span.samples.end(), out.extracted.begin() + static_cast<std::ptrdiff_t>(span.first));

    if (std::fabs(note.semitones) > 1e-4F) {
        auto shifted = audio::pitch_shift_buffer(out.extracted, note.semitones, preserve_formants,
                                                 static_cast<double>(rate_as_u32(config.sample_rate)),
                                                 audio::library_stretchers());
        // Every routine the shift needs is present, so it cannot fail here.
        out.replacement = shifted ? std::move(*shifted) : out.extracted;
    } else {
        out.replacement = out.extracted;
    }
    if (scales_replacement(note)) {
        for (float& v : out.replacement) v *= note.gain;
    }
    return out;
}

// The same result as the whole-length form, held only where it is not silence. The two parts carry
// their own start positions, because a shifted note may begin elsewhere than the extracted one.
NoteSpan extract_note_span(std::span<const float> samples, const BakeNote& note, const HarmonicExtractConfig& config,
                           bool preserve_formants) {
    NoteSpan out;
    const std::size_t total = samples.size();
    out.length = total;
    if (total == 0) return out;
    // A gain that is not finite turns the silence around the note into NaN:
    // only the whole form says where.
    if (scales_replacement(note) && !std::isfinite(note.gain)) {
        ExtractedNote whole = extract_note_harmonics(samples, note, config, preserve_formants);
        out.extracted = std::move(whole.extracted);
        out.replacement = std::move(whole.replacement);
        return out;
    }
    ExtractedSpan span = extract_span(samples, note, config);
    if (std::fabs(note.semitones) > 1e-4F) {
        const audio::SparseSignal sparse{span.samples, span.first, total};
        auto shifted = audio::pitch_shift_span(sparse, note.semitones, preserve_formants,
                                               static_cast<double>(rate_as_u32(config.sample_rate)),
                                               audio::library_stretchers());
        // Every routine the shift needs is present, so it cannot fail here.
        if (shifted) {
            out.replacement_first = shifted->offset;
            out.replacement = std::move(shifted->samples);
        } else {
            out.replacement_first = span.first;
            out.replacement = span.samples;
        }
    } else {
        out.replacement_first = span.first;
        out.replacement = span.samples;
    }
    out.extracted_first = span.first;
    // Moved only now, since the shift and the copies above still read these samples.
    out.extracted = std::move(span.samples);
    if (scales_replacement(note)) {
        for (float& v : out.replacement) v *= note.gain;
        // What scaling the surrounding silence gives: +0 for a positive gain, -0 for a negative
        // one. add_note_span depends on that sign.
        out.outside = 0.0F * note.gain;
    }
    return out;
}

// At most `workers` notes run at once, each holding only its span; the
// results are added in note order all the same.
std::vector<float> bake_channel(std::vector<float> x, const std::vector<BakeNote>& notes, std::uint32_t rate,
                                bool preserve_formants) {
    // Without notes the input is returned as it came; the sweep for non-finite values below does
    // not run either.
    if (notes.empty()) return x;
    const HarmonicExtractConfig config = bake_extract_config(rate);
    const std::size_t workers = pitch_bake_workers();
    // Notes are always extracted from x and added to y, so no note's result depends on another's
    // replacement.
    std::vector<float> y = x;
    for (std::size_t first = 0; first < notes.size(); first += workers) {
        // Ten notes with four workers run as batches of 4, 4 and 2.
        const std::size_t count = std::min(workers, notes.size() - first);
        std::vector<NoteSpan> results(count);
        {
            // The inner scope ends by joining the threads, so every result is complete before it
            // is added. Each thread writes only its own element of results, which needs no lock.
            std::vector<std::jthread> batch;
            batch.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                batch.emplace_back([&, i] {
                    platform::set_current_thread_name("kv-pitch-bake-worker");
                    results[i] = extract_note_span(x, notes[first + i], config, preserve_formants);
                });
            }
        }
        for (const NoteSpan& r : results) add_note_span(y, r);
    }
    // A NaN or infinity from the input or from any note becomes silence here.
    for (float& v : y) {
        if (!std::isfinite(v)) v = 0.0F;
    }
    return y;
}

// Adds replacement minus extracted over the range from the earlier start to the later end, cut to
// y. With 100 to 200 extracted and 90 to 210 replaced, sample 95 has only a replacement, and e
// counts as 0.
void add_note_span(std::span<float> y, const NoteSpan& r) noexcept {
    const std::size_t e_from = r.extracted_first, e_to = e_from + r.extracted.size();
    const std::size_t p_from = r.replacement_first, p_to = p_from + r.replacement.size();
    const std::size_t from = std::min(std::min(e_from, p_from), y.size());
    const std::size_t to = std::min(std::max(e_to, p_to), y.size());
    for (std::size_t j = from; j < to; ++j) {
        const float e = j >= e_from && j < e_to ? r.extracted[j - e_from] : 0.0F;
        const float p = j >= p_from && j < p_to ? r.replacement[j - p_from] : r.outside;
        y[j] += p - e;
    }
    // Elsewhere both parts are zero: adding +0 still turns a −0 into +0,
    // as the whole-length sum does; a −0 leaves every sample as it is.
    if (!std::signbit(r.outside)) {
        for (std::size_t j = 0; j < from; ++j) y[j] += 0.0F;
        for (std::size_t j = to; j < y.size(); ++j) y[j] += 0.0F;
    }
}

// Half the usable processors, between 1 and 4: 6 give 3, 16 give 4, and an unknown count (0) gives
// 1. It must not be 0, because bake_channel advances by this number.
std::size_t pitch_bake_workers() noexcept {
    const unsigned hw = platform::usable_processors();
    return std::clamp<std::size_t>(hw == 0 ? 1 : hw / 2, 1, 4);
}

}  // namespace kv::server
