// SOLA: 60 ms segments placed where they best continue the output written
// so far (±12 ms around their nominal place), joined by 8 ms crossfades.
#include <algorithm>
#include <cmath>
#include <limits>

#include "stretch/offline/offline_detail.hpp"
#include "stretch/offline/offline_stretch.hpp"

namespace kv::stretch {

namespace detail {
namespace {

// A place's score from its sums, as the plain search forms it.
inline float splice_score(float score, float energy) noexcept {
    return energy > 1e-12F ? score / std::sqrt(energy) : score;
}

// Scores places from..hi one at a time, keeping the first best.
void scan_places_plain(const std::vector<const float*>& tail, const std::vector<const float*>& src, std::size_t from,
                       std::size_t hi, std::size_t overlap, float& best, std::size_t& pick) noexcept {
    for (std::size_t p = from; p <= hi; ++p) {
        float score = 0.0F;
        float energy = 0.0F;
        for (std::size_t c = 0; c < tail.size(); ++c) {
            const float* o = tail[c];
            const float* x = src[c] + p;
            for (std::size_t j = 0; j < overlap; ++j) {
                score += o[j] * x[j];
                energy += x[j] * x[j];
            }
        }
        score = splice_score(score, energy);
        if (score > best) {
            best = score;
            pick = p;
        }
    }
}

}  // namespace

std::size_t sola_best_splice_plain(const std::vector<const float*>& tail, const std::vector<const float*>& src,
                                   std::size_t lo, std::size_t hi, std::size_t overlap) noexcept {
    float best = -std::numeric_limits<float>::infinity();
    std::size_t pick = lo;
    scan_places_plain(tail, src, lo, hi, overlap, best, pick);
    return pick;
}

std::size_t sola_best_splice(const std::vector<const float*>& tail, const std::vector<const float*>& src,
                             std::size_t lo, std::size_t hi, std::size_t overlap) noexcept {
    // The plain search is one chain of dependent additions per place; eight
    // places in two four-lane vectors run eight chains at once. Each lane
    // multiplies and adds in the same order as the plain loop (no fused
    // operations: the build turns contraction off), so every score is the
    // same float.
    using V = float __attribute__((vector_size(16)));
    float best = -std::numeric_limits<float>::infinity();
    std::size_t pick = lo;
    std::size_t p = lo;
    float scores[8];
    float energies[8];
    for (; p + 7 <= hi; p += 8) {
        V s0{}, s1{}, e0{}, e1{};
        for (std::size_t c = 0; c < tail.size(); ++c) {
            const float* o = tail[c];
            const float* x = src[c] + p;
            for (std::size_t j = 0; j < overlap; ++j) {
                V a, b;
                __builtin_memcpy(&a, x + j, sizeof a);
                __builtin_memcpy(&b, x + j + 4, sizeof b);
                const V w = V{} + o[j];
                s0 += w * a;
                s1 += w * b;
                e0 += a * a;
                e1 += b * b;
            }
        }
        __builtin_memcpy(scores, &s0, sizeof s0);
        __builtin_memcpy(scores + 4, &s1, sizeof s1);
        __builtin_memcpy(energies, &e0, sizeof e0);
        __builtin_memcpy(energies + 4, &e1, sizeof e1);
        for (std::size_t k = 0; k < 8; ++k) {
            const float score = splice_score(scores[k], energies[k]);
            if (score > best) {
                best = score;
                pick = p + k;
            }
        }
    }
    if (p <= hi) scan_places_plain(tail, src, p, hi, overlap, best, pick);
    return pick;
}

}  // namespace detail

ChannelSamples stretch_sola(const ChannelSamples& channels, double ratio, std::uint32_t sample_rate) {
    if (channels.empty()) return {};
    const std::size_t len = channels[0].size();
    if (len == 0 || !std::isfinite(ratio) || !(ratio > 0.0)) return channels;
    const std::size_t out_len = offline_stretched_length(len, ratio);
    if (out_len == len) return channels;

    const double rate = static_cast<double>(sample_rate);
    const std::size_t search = std::max<std::size_t>(detail::nearest_index(0.012 * rate), 8);
    const std::size_t segment = std::max<std::size_t>(detail::nearest_index(0.06 * rate), 64);
    const std::size_t overlap = std::max<std::size_t>(detail::nearest_index(0.008 * rate), 16);
    const std::size_t nch = channels.size();
    // Every channel is read with the first one's length; a shorter one reads
    // silence past its end.
    ChannelSamples extended;
    extended.reserve(nch);  // the pointers below must stay valid
    std::vector<const float*> src(nch);
    for (std::size_t c = 0; c < nch; ++c) {
        if (channels[c].size() >= len) {
            src[c] = channels[c].data();
        } else {
            extended.emplace_back(len, 0.0F);
            std::copy(channels[c].begin(), channels[c].end(), extended.back().begin());
            src[c] = extended.back().data();
        }
    }
    auto in = [&](std::size_t c, std::size_t i) { return src[c][i]; };

    ChannelSamples out(nch, std::vector<float>(out_len, 0.0F));
    if (len < search + 2 * segment) {
        // Too short to splice: cut, or hold the last sample.
        for (std::size_t c = 0; c < nch; ++c) {
            for (std::size_t i = 0; i < out_len; ++i) out[c][i] = in(c, std::min(i, len - 1));
        }
        return out;
    }

    std::size_t written = std::min({out_len, len, segment});
    for (std::size_t c = 0; c < nch; ++c) {
        for (std::size_t i = 0; i < written; ++i) out[c][i] = in(c, i);
    }
    if (std::min(len, segment) >= out_len) return out;

    const std::size_t last_start = len - overlap - 1;
    std::vector<const float*> tails(nch);
    while (written < out_len) {
        const double nominal = static_cast<double>(written) / ratio - static_cast<double>(overlap);
        const std::size_t q = std::min(last_start, detail::nearest_index(std::max(std::round(nominal), 0.0)));
        const std::size_t lo = q > search ? q - search : 0;
        const std::size_t hi = std::min(last_start, q + search);
        const std::size_t tail = written - overlap;
        for (std::size_t c = 0; c < nch; ++c) tails[c] = out[c].data() + tail;
        const std::size_t pick = detail::sola_best_splice(tails, src, lo, hi, overlap);
        for (std::size_t c = 0; c < nch; ++c) {
            float* o = out[c].data() + tail;
            for (std::size_t j = 0; j < overlap; ++j) {
                const float g = static_cast<float>(j + 1) / static_cast<float>(overlap + 1);
                o[j] = in(c, pick + j) * g + o[j] * (1.0F - g);
            }
        }
        const std::size_t fresh = std::min(out_len - written, segment - overlap);
        if (fresh == 0) break;
        for (std::size_t c = 0; c < nch; ++c) {
            for (std::size_t j = 0; j < fresh; ++j) out[c][written + j] = in(c, std::min(len - 1, pick + overlap + j));
        }
        written += fresh;
    }
    return out;
}

}  // namespace kv::stretch
