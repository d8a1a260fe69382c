// The segment run: one waveform-to-waveform model over a whole stereo signal.
// The signal is cut into overlapping segments of the model's length, the
// whole pass is repeated for a few small time shifts, each segment's output
// is weighted with a triangular window, and the sums are divided by the
// summed weights. Also the one inference step every run goes through: a GPU
// session that fails is rebuilt once on the CPU and tried again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/util/result.hpp"
#include "stems/run/stem_model.hpp"

namespace kv::stems {

// A job's tuning as the command gave it (absent: the defaults).
struct StemOptions {
    std::optional<std::uint32_t> shifts;
    std::optional<float> overlap;
    std::optional<bool> ensemble;
    std::optional<std::uint32_t> max_mdx;
};

// The same with defaults and limits applied: shifts 2 (0 counts as 1, at most
// 8), overlap 0.5 (within 0..0.9), ensemble true, no MDX limit.
struct ResolvedStemOptions {
    std::uint32_t shifts = 2;
    float overlap = 0.5F;
    bool ensemble = true;
    std::optional<std::uint32_t> max_mdx;
};
[[nodiscard]] ResolvedStemOptions resolve_stem_options(const StemOptions& options) noexcept;

// The error a run returns when it sees the cancel flag, and its test.
inline constexpr std::string_view kStemCancelledText = "__stem_cancelled__";
[[nodiscard]] core::Error stem_cancelled_error();
[[nodiscard]] bool is_stem_cancel_error(const core::Error& error) noexcept;

// Step between segment starts for a segment of p frames.
[[nodiscard]] std::uint64_t segment_step(float overlap, std::uint64_t p) noexcept;
// The triangular window of p values.
[[nodiscard]] std::vector<float> segment_window(std::uint64_t p);
// The time shifts of the passes, in frames.
[[nodiscard]] std::vector<std::uint64_t> shift_offsets(std::uint32_t shifts);
// Inferences of one run: the segments over all shifts.
[[nodiscard]] std::uint64_t segment_unit_count(std::uint64_t n, std::uint64_t p, const ResolvedStemOptions& options);

// One inference on a cached session: under the session's lock, with one CPU
// rebuild and retry when a GPU session fails. Records the GPU outcome in the
// cache's verdict store. The output goes into `output` (storage reused).
[[nodiscard]] core::Status infer_with_gpu_fallback(SessionCache& cache, StemSession& session,
                                                   const TensorInput& input, std::vector<float>& output);

// Runs `model` over `signal` (interleaved stereo, n frames; values beyond it
// read as 0) and returns one 2n-value output per model stem. The cancel flag
// is looked at before each segment; `progress` is called after each. A
// segment above 2^24 frames is "stem model settings out of range: segment".
[[nodiscard]] core::Result<std::vector<std::vector<float>>> run_segment_model(
    SessionCache& cache, const StemModel& model, std::span<const float> signal, std::uint64_t n,
    const ResolvedStemOptions& options, const std::atomic<bool>& cancel, const std::function<void()>& progress);

}  // namespace kv::stems
