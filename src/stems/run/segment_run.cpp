/*
 * Runs a waveform model over a stereo signal in overlapping windowed segments, repeats the pass at
 * several time offsets and averages everything into one output per stem. resolve_stem_options
 * bounds the settings, and the step, window and offset helpers shape the passes.
 * segment_unit_count uses the same helpers, so its total agrees with the progress calls of a full
 * run. Each inference goes through infer_with_gpu_fallback, which can swap a failing GPU session
 * for a CPU one inside the shared StemSession.
 */
#include "stems/run/segment_run.hpp"

#include <algorithm>
#include <cmath>

#include "core/log/log.hpp"
#include "core/util/convert.hpp"

namespace kv::stems {
namespace {

spdlog::logger& run_log() { return core::logger(core::LogTarget::Server); }

constexpr std::uint64_t kShiftSpanFrames = 22'050;  // half a second at 44100 Hz
constexpr std::uint32_t kMaxShifts = 8;
constexpr float kMaxOverlap = 0.9F;
constexpr std::uint64_t kMaxSegmentFrames = std::uint64_t{1} << 24;

float clamp_overlap(float overlap) noexcept {
    if (!(overlap >= 0.0F)) return 0.0F;  // NaN counts as below the range
    return std::min(overlap, kMaxOverlap);
}

// Reads value i of the signal, 0 beyond its end.
float value_at(std::span<const float> signal, std::uint64_t i) noexcept {
    return i < signal.size() ? signal[i] : 0.0F;
}

}  // namespace

ResolvedStemOptions resolve_stem_options(const StemOptions& options) noexcept {
    ResolvedStemOptions r;
    // Unset gives 2 passes, 0 is raised to 1 and 20 is cut to 8.
    r.shifts = std::clamp<std::uint32_t>(options.shifts.value_or(2), 1, kMaxShifts);
    r.overlap = clamp_overlap(options.overlap.value_or(0.5F));
    r.ensemble = options.ensemble.value_or(true);
    r.max_mdx = options.max_mdx;
    return r;
}

core::Error stem_cancelled_error() { return core::Error{std::string(kStemCancelledText)}; }

// Cancellation is recognised by its message text alone, so wrapping or rewording that error makes
// it look like an ordinary failure.
bool is_stem_cancel_error(const core::Error& error) noexcept { return error.message == kStemCancelledText; }

std::uint64_t segment_step(float overlap, std::uint64_t p) noexcept {
    const double keep = 1.0 - static_cast<double>(clamp_overlap(overlap));
    const std::uint64_t v = core::saturate_cast<std::uint64_t>(std::floor(keep * static_cast<double>(p)));
    // A step of 0 would keep the segment loop from ever advancing: p = 1 at overlap 0.5 floors to
    // 0 and becomes 1. The upper limit of p ensures that neighbouring segments leave no gap.
    if (v == 0) return 1;
    return std::min(v, std::max<std::uint64_t>(p, 1));
}

std::vector<float> segment_window(std::uint64_t p) {
    std::vector<float> w(p);
    // Rounding up puts a single peak in the middle of an odd length. For p = 5, h is 3 and the
    // weights are 1/3, 2/3, 1, 2/3, 1/3; for p = 4 they are 1/2, 1, 1, 1/2. No weight is 0, so the
    // edge frames still count.
    const std::uint64_t h = (p + 1) / 2;
    for (std::uint64_t i = 0; i < p; ++i) {
        const std::uint64_t rise = i < h ? i + 1 : p - i;
        w[i] = static_cast<float>(rise) / static_cast<float>(h);
    }
    return w;
}

std::vector<std::uint64_t> shift_offsets(std::uint32_t shifts) {
    const std::uint64_t s = std::max<std::uint32_t>(shifts, 1);
    std::vector<std::uint64_t> out(s);
    // Multiplying before dividing keeps the offsets evenly spread: 2 passes start at 0 and 11025,
    // 3 at 0, 7350 and 14700.
    for (std::uint64_t k = 0; k < s; ++k) out[k] = k * kShiftSpanFrames / s;
    return out;
}

std::uint64_t segment_unit_count(std::uint64_t n, std::uint64_t p, const ResolvedStemOptions& options) {
    const std::uint64_t v = segment_step(options.overlap, p);
    std::uint64_t units = 0;
    // Rounds (n + s) / v up, the number of turns the loop over t makes in run_segment_model. With
    // n = 1000, s = 0 and v = 200 that is 5.
    for (const std::uint64_t s : shift_offsets(options.shifts)) units += (n + s + v - 1) / v;
    return units;
}

core::Status infer_with_gpu_fallback(SessionCache& cache, StemSession& session, const TensorInput& input,
                                     std::vector<float>& output) {
    // Held through the rebuild and the retry as well, so no other caller of this function can use
    // the session while it is being replaced.
    const std::lock_guard lock(session.lock);
    const bool was_gpu = session.on_gpu.load();
    auto out = cache.backend.run(session.session.get(), input, output);
    if (out) {
        if (was_gpu) mark_gpu_working(cache.verdict);
        return out;
    }
    // Clearing the flag in the same step as testing it allows one fallback per GPU session. A
    // failure on the CPU is returned as it is.
    if (!session.on_gpu.exchange(false)) return out;
    const std::string why = out.error().message;
    run_log().warn("stem inference failed on {} ({}); rebuilding {} on the CPU and retrying", cache.verdict.provider,
                   why, session.path.string());
    mark_gpu_refused(cache.verdict, "inference: " + why);
    BuildOutcome cpu = cache.backend.build(session.path, false);
    if (!cpu.session) return std::unexpected(cpu.session.error());
    session.session = std::move(*cpu.session);
    return cache.backend.run(session.session.get(), input, output);
}

core::Result<std::vector<std::vector<float>>> run_segment_model(SessionCache& cache, const StemModel& model,
                                                                std::span<const float> signal, std::uint64_t n,
                                                                const ResolvedStemOptions& options,
                                                                const std::atomic<bool>& cancel,
                                                                const std::function<void()>& progress) {
    // A side file's segment is unchecked; one of 10^12 frames would ask for
    // terabytes before the first inference.
    if (model.segment > kMaxSegmentFrames) return core::fail("stem model settings out of range: segment");
    const std::uint64_t stems = model.stems.size();
    const std::uint64_t p = std::max<std::uint64_t>(model.segment, 1);
    const std::uint64_t v = segment_step(options.overlap, p);
    const std::uint64_t expected = stems * 2 * p;
    const std::vector<float> window = segment_window(p);
    std::vector<std::vector<float>> outputs(stems, std::vector<float>(2 * n, 0.0F));
    std::vector<float> weight_sum(n, 0.0F);
    std::vector<float> segment(2 * p, 0.0F);
    std::vector<float> prediction;  // one segment's output, its storage reused
    const std::int64_t shape[] = {1, 2, static_cast<std::int64_t>(p)};

    for (const std::uint64_t s : shift_offsets(options.shifts)) {
        const std::uint64_t length = n + s;
        // Centres the signal when the whole pass is shorter than a segment: p = 1000 and length =
        // 600 give 200. In a longer pass it is 0, and a short last segment has its zeros at the
        // end.
        const std::uint64_t pad = (p - std::min(p, length)) / 2;
        for (std::uint64_t t = 0; t < length; t += v) {
            if (cancel.load(std::memory_order_acquire)) return std::unexpected(stem_cancelled_error());
            const std::uint64_t c = std::min(p, length - t);
            // Positions before `s` lie in the silence ahead of the signal. Starting at q0 keeps t
            // + q - s from wrapping below zero; when q0 reaches c, the loops over q do nothing,
            // but the unit is still run and reported.
            const std::uint64_t q0 = s > t ? s - t : 0;
            std::fill(segment.begin(), segment.end(), 0.0F);
            for (std::uint64_t q = q0; q < c; ++q) {
                const std::uint64_t f = t + q - s;
                segment[pad + q] = value_at(signal, 2 * f);
                segment[p + pad + q] = value_at(signal, 2 * f + 1);
            }
            auto ran = infer_with_gpu_fallback(cache, *model.session, TensorInput{"mix", shape, segment, "stems"},
                                               prediction);
            if (!ran) return std::unexpected(ran.error());
            const std::vector<float>* y = &prediction;
            // Checked before any pointer is formed into the output. A longer output is accepted
            // and its tail ignored.
            if (y->size() < expected) {
                return core::fail("model output too small: " + std::to_string(y->size()) + " (expected " +
                                  std::to_string(expected) + ")");
            }
            for (std::uint64_t j = 0; j < stems; ++j) {
                // The output is laid out by stem, then channel, then frame, so the right channel
                // lies p values after the left. `pad` undoes the centring of the input.
                const float* left = y->data() + j * 2 * p + pad;
                const float* right = left + p;
                float* out = outputs[j].data();
                for (std::uint64_t q = q0; q < c; ++q) {
                    const std::uint64_t f = t + q - s;
                    out[2 * f] += left[q] * window[q];
                    out[2 * f + 1] += right[q] * window[q];
                }
            }
            // One sum serves all stems and both channels, since they receive the same window. It
            // grows across the shifts too.
            for (std::uint64_t q = q0; q < c; ++q) weight_sum[t + q - s] += window[q];
            progress();
        }
    }
    for (auto& out : outputs) {
        for (std::uint64_t f = 0; f < n; ++f) {
            // Dividing by the summed weights makes the result an average, so the level does not
            // depend on the overlap or the number of shifts. The floor prevents a division by
            // zero.
            const float w = std::max(weight_sum[f], 1e-6F);
            for (std::uint64_t k = 2 * f; k < 2 * f + 2; ++k) {
                const float value = out[k] / w;
                out[k] = std::isfinite(value) ? value : 0.0F;
            }
        }
    }
    return outputs;
}

}  // namespace kv::stems
