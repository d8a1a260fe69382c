// WARP_CLIP, CONVERT_CLIP_TO_MIDI and DETECT_CLIP_BPM, and the starts of
// the pitch jobs and stem separation (and its cancel). The jobs themselves
// live in server/jobs.
#include "core/log/log.hpp"
#include "server/dispatch/arms.hpp"
#include "server/jobs/pitch_jobs.hpp"
#include "server/jobs/stem_job.hpp"
#include "server/jobs/warp_clip_job.hpp"
#include "server/wire/audio_job_commands.hpp"

namespace kv::server {
namespace {

spdlog::logger& audio_job_log() { return core::logger(core::LogTarget::ServerRoutes); }

}  // namespace

// Returns false for a kind not listed here without touching the action, so the caller can tell
// that nothing ran. Each case gets its record by mutable reference, and the pitch and stem starts
// move texts and notes out of it, so an action that has been through here must not be run or read
// again for its contents.
bool run_audio_job_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::WarpClip:
            return with_record<action::WarpClip>(action, [&](auto& c) { run_warp_clip(app, c.clip_id, c.warp); });
        // This kind and DETECT_CLIP_BPM are claimed here instead of falling through to the
        // default. Their handlers only write a debug line: no clip changes, no job starts and no
        // event goes out.
        case EngineActionKind::ConvertClipToMidi:
            return with_record<action::ConvertClipToMidi>(action, [&](auto& c) {
                audio_job_log().debug(
                    "CONVERT_CLIP_TO_MIDI is not supported by the native engine (clip={}, "
                    "target_track={})",
                    c.clip_id, c.target_track_id);
            });
        case EngineActionKind::DetectClipBpm:
            return with_record<action::DetectClipBpm>(action, [&](auto& c) {
                audio_job_log().debug(
                    "DETECT_CLIP_BPM is not supported by the native engine (clip={})", c.clip_id);
            });
        case EngineActionKind::PitchAnalyze:
            return with_record<action::PitchAnalyze>(action, [&](auto& c) {
                // The input is filled by position, so a change to the order of
                // PitchAnalysisInput's values has to be repeated here. Moving the spectrum and the
                // notes hands the job their buffers instead of copies.
                start_pitch_analysis(app, PitchAnalysisInput{c.request_id, std::move(c.spectro), c.frames, c.bins,
                                                             c.bin_hz, c.iters, std::move(c.notes)});
            });
        case EngineActionKind::PitchBake:
            return with_record<action::PitchBake>(action, [&](auto& c) {
                start_pitch_bake(app, std::move(c.source_hash), c.request_id, std::move(c.notes), c.preserve_formants);
            });
        case EngineActionKind::StemSeparate:
            return with_record<action::StemSeparate>(action, [&](auto& c) {
                start_stem_separation(app, StemJobRequest{c.request_id, std::move(c.model), std::move(c.source_hash),
                                                          stems::StemOptions{c.shifts, c.overlap, c.ensemble,
                                                                             c.max_mdx}});
            });
        case EngineActionKind::StemCancel:
            // The job is named by request_id alone, the same field STEM_SEPARATE passes on when it
            // starts one.
            return with_record<action::StemCancel>(action,
                                                   [&](auto& c) { cancel_stem_separation(app, c.request_id); });
        default: return false;
    }
}

}  // namespace kv::server
