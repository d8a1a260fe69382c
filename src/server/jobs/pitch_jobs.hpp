// The pitch jobs: PITCH_BAKE turns note edits on an uploaded asset into new
// audio (one 0xB9 binary frame, then "PITCH_BAKE_COMPLETE", published as one
// job result), PITCH_ANALYZE
// fits harmonic note models to a spectrogram the front end computed
// ("PITCH_ANALYZE_RESULT"). Both run on threads of their own under a
// heavy-job slot; refusals are "<EVENT>_FAILED" events.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pitch/pitch_notes.hpp"
#include "server/context/app_state.hpp"
#include "server/jobs/harmonic_extract.hpp"
#include "server/jobs/pitch_analysis.hpp"

namespace kv::server {

inline constexpr std::string_view kTooManyHeavyJobs = "too many analysis/bake/separation jobs already running";
inline constexpr std::size_t kMaxBakeEditedNotes = 4096;

// What a client whose queue could not take a job's result frame is told
// in place of the completion event.
inline constexpr std::string_view kResultNotDelivered =
    "the result could not be delivered: this client fell too far behind";

// The failure event {"error","event","request_id"} as text.
[[nodiscard]] std::string job_failed_event_text(std::string_view event_name, std::uint32_t request_id,
                                                std::string_view error);

// Logs "{event} (req={id}): {error}" at WARN and broadcasts
// {"error","event","request_id"}.
void build_job_failed_event(const AppState& app, std::string_view event_name, std::uint32_t request_id,
                            std::string_view error);

// The 0xB9 frame: header (kind, version 1, channels, 0, request id, rate,
// frames) then the interleaved samples, all little-endian.
[[nodiscard]] std::vector<std::uint8_t> pitch_bake_frame(std::uint8_t channels, std::uint32_t request_id,
                                                         std::uint32_t sample_rate, std::span<const float> samples,
                                                         std::uint32_t frames);

// PITCH_BAKE from the dispatcher: checks the notes, takes a slot and starts
// the "kv-pitch-bake" thread, or answers "PITCH_BAKE_FAILED".
void start_pitch_bake(const AppState& app, std::string source_hash, std::uint32_t request_id,
                      std::vector<core::PitchBakeNote> notes, bool preserve_formants);

// The bake itself, on the calling thread (the job thread, or a test). Does
// not touch the heavy-job slots.
void run_pitch_bake(const AppState& app, const std::string& source_hash, std::uint32_t request_id,
                    const std::vector<core::PitchBakeNote>& notes, bool preserve_formants);

// PITCH_ANALYZE from the dispatcher: size checks, a slot, the
// "kv-pitch-analyze" thread; or "PITCH_ANALYZE_FAILED".
void start_pitch_analysis(const AppState& app, PitchAnalysisInput input);

}  // namespace kv::server
