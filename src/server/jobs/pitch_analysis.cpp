/*
 * Splits a magnitude spectrogram among a set of notes and writes the outcome as JSON text.
 * fit_note_power gets each note's partial bins from note_partial_bins, then works frame by frame:
 * it seeds one amplitude per partial, refines them all against the summed model, and writes each
 * note's own part into its block of the output. Squaring comes last, over the whole array.
 * pitch_analysis_event_text prints that array in the same order. Nothing is kept between calls.
 */
#include "server/jobs/pitch_analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/util/number_format.hpp"

namespace kv::server {
namespace {

// Both the length of a bin list and the stride of the amplitude array.
constexpr std::size_t kPartials = 12;
// Bins reached on each side of a partial, giving 9 weights; the outermost is exp(-3.125), about
// 0.044.
constexpr int kKernelReach = 4;

}  // namespace

std::vector<std::int64_t> note_partial_bins(const core::PitchAnalyzeNote& note, float bin_hz, std::uint64_t bins) {
    std::vector<std::int64_t> out(kPartials, -1);
    // Written as a negation so that a NaN pitch also leaves every partial absent.
    if (!(note.f0_hz > 0.0F)) return out;
    const auto last = static_cast<double>(bins) - 1.0;
    for (std::size_t k = 1; k <= kPartials; ++k) {
        const auto kf = static_cast<float>(k);
        // Partials are stretched by beta: with f0 440, beta 0.001 and 10 Hz bins, partial 10 lands
        // at 461.5 and rounds to bin 461, not 440.
        const float at = kf * note.f0_hz * std::sqrt(1.0F + note.beta * kf * kf) / bin_hz;
        // A NaN or negative bin (a negative beta, say) is absent like one
        // above the last bin.
        if (!std::isfinite(at)) continue;
        const double r = std::round(static_cast<double>(at));
        if (r < 0.0 || r > last) continue;
        out[k - 1] = static_cast<std::int64_t>(r);
    }
    return out;
}

std::vector<float> fit_note_power(const PitchAnalysisInput& in) {
    const std::size_t notes = in.notes.size();
    const std::size_t bins = in.bins;
    if (notes == 0 || bins == 0 || in.frames == 0) return {};
    // Only whole rows count: 1000 values at 300 bins give at most 3 frames, whatever was declared.
    const std::size_t frames = std::min<std::uint64_t>(in.spectro.size() / bins, in.frames);
    std::array<float, 2 * kKernelReach + 1> g{};
    for (int m = -kKernelReach; m <= kKernelReach; ++m) {
        // The centre weight is 1, so an amplitude is the partial's height at its own bin.
        g[static_cast<std::size_t>(m + kKernelReach)] = static_cast<float>(std::exp(-0.5 * std::pow(m / 1.6, 2.0)));
    }
    std::vector<std::vector<std::int64_t>> where(notes);
    for (std::size_t n = 0; n < notes; ++n) where[n] = note_partial_bins(in.notes[n], in.bin_hz, bins);
    const auto last = static_cast<std::int64_t>(bins) - 1;
    const std::size_t iterations = in.iters == 0 ? 1 : std::min<std::uint64_t>(in.iters, 200);

    // A frame's amplitudes depend only on that frame, so each frame runs all
    // its iterations in turn: the same updates in the same order per frame.
    std::vector<float> act(notes * kPartials), model(bins), power(notes * frames * bins, 0.0F);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* spec = in.spectro.data() + t * bins;
        for (std::size_t n = 0; n < notes; ++n) {
            for (std::size_t k = 0; k < kPartials; ++k) {
                const std::int64_t b = where[n][k];
                // The floor matters because the updates only multiply: an amplitude starting at
                // zero could never grow.
                act[n * kPartials + k] = b < 0 ? 0.0F : std::max(spec[b], 1e-4F);
            }
        }
        for (std::size_t it = 0; it < iterations; ++it) {
            // Rebuilt from every note before any amplitude moves, so within one iteration no note
            // gains by being updated first.
            std::fill(model.begin(), model.end(), 0.0F);
            for (std::size_t n = 0; n < notes; ++n) {
                for (std::size_t k = 0; k < kPartials; ++k) {
                    const std::int64_t b = where[n][k];
                    const float a = act[n * kPartials + k];
                    if (b < 0 || !(a > 0.0F)) continue;
                    for (int m = -kKernelReach; m <= kKernelReach; ++m) {
                        const std::int64_t at = b + m;
                        if (at < 0 || at > last) continue;
                        model[static_cast<std::size_t>(at)] += g[static_cast<std::size_t>(m + kKernelReach)] * a;
                    }
                }
            }
            for (std::size_t n = 0; n < notes; ++n) {
                for (std::size_t k = 0; k < kPartials; ++k) {
                    const std::int64_t b = where[n][k];
                    float& a = act[n * kPartials + k];
                    if (b < 0 || !(a > 0.0F)) continue;
                    float num = 0.0F, den = 0.0F;
                    for (int m = -kKernelReach; m <= kKernelReach; ++m) {
                        const std::int64_t at = b + m;
                        if (at < 0 || at > last) continue;
                        const float gm = g[static_cast<std::size_t>(m + kKernelReach)];
                        num += gm * spec[at];
                        den += gm * model[static_cast<std::size_t>(at)];
                    }
                    // Scales by measured over modelled energy under the kernel. Two notes on one
                    // bin whose peak is 2 both start at 2, the model peaks at 4, the ratio is 0.5
                    // and each ends at 1. The small constant keeps the division defined when the
                    // model is zero.
                    a *= num / (den + 1e-9F);
                }
            }
        }
        for (std::size_t n = 0; n < notes; ++n) {
            // Note-major offset: with 3 frames of 4 bins, note 1 at frame 2 starts at (1 * 3 + 2)
            // * 4 = 20.
            float* out = power.data() + (n * frames + t) * bins;
            for (std::size_t k = 0; k < kPartials; ++k) {
                const std::int64_t b = where[n][k];
                const float a = act[n * kPartials + k];
                if (b < 0 || !(a > 0.0F)) continue;
                for (int m = -kKernelReach; m <= kKernelReach; ++m) {
                    const std::int64_t at = b + m;
                    if (at < 0 || at > last) continue;
                    out[at] += g[static_cast<std::size_t>(m + kKernelReach)] * a;
                }
            }
        }
    }
    // Squared after summing, so overlapping partials of one note add as magnitudes: 1 and 2 give
    // 9, not 5.
    for (float& v : power) v *= v;
    return power;
}

std::string pitch_analysis_event_text(const PitchAnalysisInput& in, std::span<const float> power) {
    const std::size_t notes = power.empty() ? 0 : in.notes.size();
    std::string out;
    out.reserve(96 + power.size() * 6);
    out += R"({"event":"PITCH_ANALYZE_RESULT","frames":)";
    out += std::to_string(in.frames);
    out += R"(,"notes":)";
    out += std::to_string(notes);
    out += R"(,"power":[)";
    for (std::size_t i = 0; i < power.size(); ++i) {
        if (i != 0) out += ',';
        const float v = power[i];
        if (v == 0.0F) {
            out += "0.0";
        } else if (std::isfinite(v)) {
            core::append_number(out, static_cast<double>(v));
        } else {
            // JSON has no NaN or infinity; null keeps the later values at their index.
            out += "null";
        }
    }
    out += R"(],"request_id":)";
    out += std::to_string(in.request_id);
    out += '}';
    return out;
}

}  // namespace kv::server
