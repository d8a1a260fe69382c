// Harmonic/percussive stretch: a median-filter split of the short-time
// spectrum, the harmonic part through the phase vocoder and the percussive
// part spliced piece by piece between its onsets, so attacks come out as
// they went in.
#include <algorithm>
#include <array>
#include <cmath>

#include "stretch/offline/offline_detail.hpp"
#include "stretch/offline/offline_stretch.hpp"

namespace kv::stretch {
namespace {

constexpr std::size_t kHpssSize = 2048;
constexpr std::size_t kHpssHop = 512;
constexpr std::size_t kHpssBins = kHpssSize / 2 + 1;
constexpr std::size_t kMedian = 17;  // frames (or bins) per median
constexpr std::size_t kReach = kMedian / 2;
constexpr std::size_t kMinSeparated = 4096;

float median_of(std::array<float, kMedian>& v) noexcept {
    // Reorders the array, so harmonic_mask refills it before each median.
    std::nth_element(v.begin(), v.begin() + kReach, v.end());
    return v[kReach];
}

// The magnitude spectrogram seen through a window of 17 frames: the medians
// over time need no more, so an hour of audio costs no more memory than a
// second (the mask is the same as from the whole spectrogram).
struct SpectrogramWindow {
    // Borrowed: the channels must outlive this window. harmonic_part fills the fields and sizes
    // the buffers before the first row is asked for.
    const ChannelSamples* channels = nullptr;
    std::size_t nch = 0;
    std::size_t len = 0;
    std::size_t frames = 0;
    std::vector<float> window;
    std::array<std::vector<float>, kMedian> rows;  // frame t in rows[t % 17]
    std::size_t computed = 0;                      // frames [0, computed) done
    std::vector<float> re, im;

    // Adds the power of the channels before taking the root, so they share one mask. Samples past
    // the end count as zero.
    void compute(std::size_t t) {
        std::vector<float>& row = rows[t % kMedian];
        std::fill(row.begin(), row.end(), 0.0F);
        for (std::size_t c = 0; c < nch; ++c) {
            const std::vector<float>& x = (*channels)[c];
            const std::size_t from = t * kHpssHop;
            for (std::size_t n = 0; n < kHpssSize; ++n) {
                re[n] = from + n < len && from + n < x.size() ? x[from + n] * window[n] : 0.0F;
                im[n] = 0.0F;
            }
            cached_complex_fft_2048(re, im, false);
            for (std::size_t k = 0; k < kHpssBins; ++k) row[k] += re[k] * re[k] + im[k] * im[k];
        }
        for (float& v : row) v = std::sqrt(v);
    }

    // Frames are computed in order and each overwrites the one 17 before it, so a row may be asked
    // for only while it is among the last 17 computed.
    const std::vector<float>& row(std::size_t t) {
        while (computed <= t) compute(computed++);
        return rows[t % kMedian];
    }
};

// Soft harmonic mask of frame t: time median² / (time median² + frequency
// median²).
void harmonic_mask(SpectrogramWindow& s, std::size_t t, std::vector<float>& mask) {
    // Frames must be visited with t rising. Reaching t + 8 discards frame t − 9, which leaves
    // exactly t − 8 to t + 8 in the ring; near the end the newest frame stays the last one.
    const std::size_t last = s.frames - 1;
    (void)s.row(std::min(last, t + kReach));  // everything the medians read
    std::array<const float*, kMedian> around{};
    for (std::size_t j = 0; j < kMedian; ++j) {
        // Positions outside the signal repeat the edge frame: at t = 2, frame 0 fills the first
        // seven places.
        const std::size_t at = std::min(last, t + j >= kReach ? t + j - kReach : 0);
        around[j] = s.rows[at % kMedian].data();
    }
    const float* own = s.rows[t % kMedian].data();
    std::array<float, kMedian> v{};
    for (std::size_t k = 0; k < kHpssBins; ++k) {
        for (std::size_t j = 0; j < kMedian; ++j) v[j] = around[j][k];
        // A steady tone survives the median over time and a click does not; the median across bins
        // below treats them the other way round.
        const float ht = median_of(v);
        for (std::size_t j = 0; j < kMedian; ++j) {
            const std::size_t b = std::min(kHpssBins - 1, k + j >= kReach ? k + j - kReach : 0);
            v[j] = own[b];
        }
        const float pf = median_of(v);
        const float h2 = ht * ht;
        const float sum = h2 + pf * pf;
        // Medians 3 over time and 1 over frequency give 9 / 10 = 0.9. When both are close to zero
        // the bin is shared evenly, which also avoids 0 / 0.
        mask[k] = sum <= 1e-18F ? 0.5F : h2 / sum;
    }
}

}  // namespace

ChannelSamples harmonic_part(const ChannelSamples& channels) {
    const std::size_t nch = std::min<std::size_t>(channels.size(), 2);
    if (nch == 0) return {};
    const std::size_t len = channels[0].size();
    ChannelSamples harmonic(nch, std::vector<float>(len, 0.0F));
    // With silence returned, stretch_hpss's subtraction leaves the whole input in the percussive
    // part.
    if (len < kMinSeparated) return harmonic;

    SpectrogramWindow spec;
    spec.channels = &channels;
    spec.nch = nch;
    spec.len = len;
    spec.frames = std::max<std::size_t>((len + kHpssHop - 1) / kHpssHop, 1);
    spec.window = detail::periodic_hann(kHpssSize);
    for (auto& r : spec.rows) r.assign(kHpssBins, 0.0F);
    spec.re.resize(kHpssSize);
    spec.im.resize(kHpssSize);

    std::vector<float> mask(kHpssBins, 0.0F);
    // No real frame has this number, so the first pass computes a mask; frames 0 to 3 then share
    // that of t = 0.
    std::size_t mask_frame = ~std::size_t{0};
    std::vector<float> norm(len, 0.0F);
    std::vector<float> re(kHpssSize), im(kHpssSize);
    const std::vector<float>& w = spec.window;
    // The three extra frames start before sample 0, so that the first samples too are covered by
    // four windows. From f = 3 on, the frame starts at 512 · t, where its mask was measured: f = 5
    // uses t = 2 and starts at 1024.
    for (std::size_t f = 0; f < spec.frames + 3; ++f) {
        const std::size_t t = f >= 3 ? f - 3 : 0;
        if (t != mask_frame) {
            harmonic_mask(spec, t, mask);
            mask_frame = t;
        }
        // Frame f starts 3 hops before frame t's analysis would: 512(f − 3).
        const auto start = static_cast<std::ptrdiff_t>(f * kHpssHop) - static_cast<std::ptrdiff_t>(3 * kHpssHop);
        for (std::size_t c = 0; c < nch; ++c) {
            const std::vector<float>& x = channels[c];
            for (std::size_t n = 0; n < kHpssSize; ++n) {
                const std::ptrdiff_t at = start + static_cast<std::ptrdiff_t>(n);
                const bool inside = at >= 0 && static_cast<std::size_t>(at) < len &&
                                    static_cast<std::size_t>(at) < x.size();
                re[n] = inside ? x[static_cast<std::size_t>(at)] * w[n] : 0.0F;
                im[n] = 0.0F;
            }
            cached_complex_fft_2048(re, im, false);
            for (std::size_t k = 0; k < kHpssBins; ++k) {
                re[k] *= mask[k];
                im[k] *= mask[k];
            }
            // Rebuilds the upper half as the conjugate mirror, bin 1 to bin 2047 and so on, so the
            // inverse comes out real. Bins 0 and 1024 are their own mirror.
            for (std::size_t k = 1; k < kHpssBins - 1; ++k) {
                re[kHpssSize - k] = re[k];
                im[kHpssSize - k] = -im[k];
            }
            cached_complex_fft_2048(re, im, true);
            float* out = harmonic[c].data();
            for (std::size_t n = 0; n < kHpssSize; ++n) {
                const std::ptrdiff_t at = start + static_cast<std::ptrdiff_t>(n);
                if (at < 0 || static_cast<std::size_t>(at) >= len) continue;
                out[at] += re[n] * w[n] / static_cast<float>(kHpssSize);
            }
        }
        for (std::size_t n = 0; n < kHpssSize; ++n) {
            const std::ptrdiff_t at = start + static_cast<std::ptrdiff_t>(n);
            if (at < 0 || static_cast<std::size_t>(at) >= len) continue;
            norm[static_cast<std::size_t>(at)] += w[n] * w[n];
        }
    }
    for (std::size_t c = 0; c < nch; ++c) {
        for (std::size_t i = 0; i < len; ++i) harmonic[c][i] = norm[i] > 1e-8F ? harmonic[c][i] / norm[i] : 0.0F;
    }
    return harmonic;
}

std::vector<std::size_t> percussive_onsets(const ChannelSamples& percussive, std::size_t len, std::uint32_t rate) {
    const std::size_t nch = std::min<std::size_t>(percussive.size(), 2);
    // At least 64 samples keeps the hop at 32 or more, so the divisions by it below are never by
    // zero. At 48000 Hz the width is 240 and the hop 120.
    const std::size_t width = std::max<std::size_t>(static_cast<std::size_t>(std::floor(0.005 * rate)), 64);
    const std::size_t hop = width / 2;
    const std::size_t frames = len / hop;
    if (frames <= 2 || nch == 0) return {};
    auto p = [&](std::size_t i) {
        float v = 0.0F;
        for (std::size_t c = 0; c < nch; ++c) v += i < percussive[c].size() ? percussive[c][i] : 0.0F;
        return v;
    };
    std::vector<float> energy(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t from = i * hop;
        const std::size_t to = std::min(len, from + width);
        double sum = 0.0;
        for (std::size_t j = from; j < to; ++j) {
            const double v = p(j);
            sum += v * v;
        }
        const double count = to > from ? static_cast<double>(to - from) : 1.0;
        energy[i] = static_cast<float>(std::sqrt(sum / count));
    }
    std::vector<float> rise(frames, 0.0F);
    float peak = 0.0F;
    for (std::size_t i = 1; i < frames; ++i) {
        rise[i] = std::max(energy[i] - energy[i - 1], 0.0F);
        peak = std::max(peak, rise[i]);
    }
    if (!(peak > 0.0F)) return {};
    // At 48000 Hz this is 1440 / 120 = 12 frames, so two onsets are at least 30 ms apart.
    const std::size_t gap = std::max<std::size_t>(static_cast<std::size_t>(std::floor(0.03 * rate)) / hop, 1);
    const float threshold = 0.1F * peak;
    float mean = 0.0F;
    std::vector<std::size_t> onsets;
    std::size_t previous = 0;
    for (std::size_t i = 1; i + 1 < frames; ++i) {
        const float r = rise[i];
        // mean still covers only the rises before this frame, as it is updated after the test. Of
        // equal neighbouring rises the last one counts: in 2, 2, 1 the first 2 fails against its
        // successor.
        if (r > 1.5F * mean && r > threshold && r >= rise[i - 1] && r > rise[i + 1] &&
            (onsets.empty() || i - previous >= gap)) {
            // The rise comes from the half window that frame i sees and frame i − 1 does not, so
            // the cut falls one hop ahead of it: with i = 10 and hop 120, new samples start at
            // 1320 and the cut is at 1200.
            onsets.push_back(i * hop);
            previous = i;
        }
        mean = 0.9F * mean + 0.1F * r;
    }
    return onsets;
}

ChannelSamples stretch_hpss(const ChannelSamples& channels, double ratio, std::uint32_t sample_rate,
                            const StretchConfig& config) {
    if (channels.empty()) return {};
    const std::size_t len = channels[0].size();
    if (len == 0 || !std::isfinite(ratio) || !(ratio > 0.0) || std::abs(ratio - 1.0) < 1e-4) return channels;
    const std::size_t nch = std::min<std::size_t>(channels.size(), 2);
    const std::size_t out_len = offline_stretched_length(len, ratio);

    ChannelSamples harmonic = harmonic_part(channels);
    ChannelSamples percussive(nch, std::vector<float>(len, 0.0F));
    for (std::size_t c = 0; c < nch; ++c) {
        const std::size_t have = std::min(len, channels[c].size());
        for (std::size_t i = 0; i < have; ++i) percussive[c][i] = channels[c][i] - harmonic[c][i];
    }
    const ChannelSamples tonal = stretch_phase_vocoder(harmonic, ratio, config);
    harmonic = {};

    std::vector<std::size_t> bounds{0};
    for (std::size_t o : percussive_onsets(percussive, len, sample_rate)) {
        if (o > 0 && o < len) bounds.push_back(o);
    }
    // Bounds now run from 0 to len in rising order, so the pieces cover the input without gaps;
    // with no onsets it is a single piece.
    bounds.push_back(len);

    ChannelSamples out(nch, std::vector<float>(out_len, 0.0F));
    ChannelSamples piece(nch);
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::size_t from = bounds[b], to = bounds[b + 1];
        if (from >= to) continue;
        // A piece's end is rounded from the same input position as the next start, so pieces meet
        // exactly. At ratio 1.5, bounds 0, 1201 and 3000 map to 0, 1802 and 4500.
        const std::size_t s = std::min(out_len, detail::nearest_index(static_cast<double>(from) * ratio));
        std::size_t e = detail::nearest_index(static_cast<double>(to) * ratio);
        if (e < s) e = detail::nearest_index(static_cast<double>(from) * ratio);
        e = std::min(e, out_len);
        if (e <= s) continue;
        for (std::size_t c = 0; c < nch; ++c) piece[c].assign(percussive[c].begin() + static_cast<std::ptrdiff_t>(from),
                                                              percussive[c].begin() + static_cast<std::ptrdiff_t>(to));
        // A piece whose length does not change is used as it is. Otherwise SOLA gets the ratio of
        // the rounded lengths, 1802 / 1201 in that example, rather than the overall one.
        const ChannelSamples stretched =
            e - s == to - from ? piece
                               : stretch_sola(piece, static_cast<double>(e - s) / static_cast<double>(to - from),
                                              sample_rate);
        for (std::size_t c = 0; c < nch; ++c) {
            // A stretched piece that is too short leaves zeros and one that is too long is cut, so
            // it can't spill into the next onset.
            const std::size_t n = std::min(e - s, stretched[c].size());
            std::copy_n(stretched[c].begin(), n, out[c].begin() + static_cast<std::ptrdiff_t>(s));
        }
    }
    for (std::size_t c = 0; c < nch; ++c) {
        const std::size_t n = std::min(out_len, tonal[c].size());
        for (std::size_t i = 0; i < n; ++i) out[c][i] += tonal[c][i];
    }
    return out;
}

}  // namespace kv::stretch
