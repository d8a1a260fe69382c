/*
 * Renders a clip's audio offline to a new length, pitch or both, and swaps the result in for
 * playback. run_warp_clip copies what it needs under the session lock, checks the request, then
 * renders with no lock held. The finished render goes into the shared render map first, the warp
 * settings onto the clip second, and a schedule rebuild is requested last. A refused or failed
 * request sends an ERROR event and leaves the earlier render and the clip's settings as they were.
 */
#include "server/jobs/warp_clip_job.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "audio/mixer/clips/offline_stretchers.hpp"
#include "audio/mixer/clips/warp_render.hpp"
#include "core/log/log.hpp"
#include "core/session/clip_json.hpp"
#include "core/tempo/tempo_map.hpp"
#include "server/assets/asset_table.hpp"
#include "server/assets/heavy_jobs.hpp"
#include "server/dispatch/dispatcher.hpp"

namespace kv::server {
namespace {

spdlog::logger& warp_clip_job_log() { return core::logger(core::LogTarget::ServerRoutes); }

constexpr std::string_view kNoSlot = "too many analysis/bake/separation jobs already running";

// Gives the heavy-job slot back however the render ends.
struct SlotHold {
    // Constructing one takes no slot: the caller must already hold it, since the destructor gives
    // one back unconditionally.
    SlotHold() = default;
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    ~SlotHold() { release_heavy_job_slot(); }
};

void warp_clip_job_refuse(const AppState& app, const std::string& clip_id, std::string_view reason) {
    const std::string message = "WARP_CLIP " + clip_id + ": " + std::string(reason);
    warp_clip_job_log().warn("{}", message);
    broadcast_event(app, nlohmann::json{{"event", "ERROR"}, {"message", message}});
}

void drop_render(const AppState& app, const std::string& clip_id) {
    {
        std::lock_guard lock(app.clip_renders->mutex);
        app.clip_renders->value.erase(clip_id);
    }
    // Requested once the map's lock is released, so the rebuild request never runs under it.
    request_schedule_rebuild(app, kDirtyWarp);
}

// Samples the render would hold at its largest: the stretched output, or
// the transposition's intermediate stretch by 2^(p/12) before resampling.
double largest_render_samples(const audio::DecodedAudio& src, double target_seconds, double semitones) {
    const double rate = src.sample_rate == 0 ? 1.0 : static_cast<double>(src.sample_rate);
    const auto frames = static_cast<double>(audio::readable_frames(src));
    const double ratio = audio::warp_stretch_ratio(frames, rate, target_seconds);
    const double out = std::round(frames * ratio) * static_cast<double>(std::min<std::size_t>(channels_of(src), 2));
    // At +12 semitones the factor is 2; at -12 it would be 0.5, which the max lifts to 1 because
    // the stretched output must still fit.
    return out * std::max(1.0, std::exp2(semitones / 12.0));
}

}  // namespace

double warp_target_seconds(const core::Clip* clip, const core::WarpInfo& warp, double bpm) noexcept {
    // The clip's length on the timeline wins over the tempo ratio: 8 beats at a played tempo of
    // 120 give 4 s.
    if (clip != nullptr && clip->length_beats > 1e-6) {
        return clip->length_beats * 60.0 / core::played_tempo_bpm(bpm);
    }
    if (warp.target_bpm && *warp.target_bpm > 0.0) {
        // 10 s recorded at 100 BPM with a target of 125 become 8 s.
        return warp.original_bpm / *warp.target_bpm * warp.original_length_secs;
    }
    return warp.original_length_secs > 0.0 ? warp.original_length_secs : 0.0;
}

void run_warp_clip(const AppState& app, const std::string& clip_id, const core::WarpInfo& warp) {
    double target = 0.0;
    audio::SharedDecodedAudio source;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const core::EngineState& st = app.engine_state->state;
        const auto it = std::ranges::find(st.clips, clip_id, &core::Clip::id);
        const core::Clip* clip = it == st.clips.end() ? nullptr : &*it;
        target = warp_target_seconds(clip, warp, st.transport.bpm);
        // The asset store's lock inside the session lock, in this order only.
        if (clip != nullptr && clip->asset_hash) source = find_asset(*app.assets, *clip->asset_hash);
    }
    // A missing clip, a clip without an asset and an asset not in the store all arrive here as a
    // null source.
    if (!source || warp.algorithm == "none") {
        drop_render(app, clip_id);
        return;
    }
    // The shift stretches by 2^(p/12) first: unbounded semitones would ask
    // for unbounded memory.
    if (warp.semitones && !(std::isfinite(*warp.semitones) && std::abs(*warp.semitones) <= kMaxShiftSemitones)) {
        warp_clip_job_refuse(app, clip_id, "semitones must be a number between -24 and 24");
        return;
    }
    if (largest_render_samples(*source, target, warp.semitones.value_or(0.0)) >
        static_cast<double>(kMaxWarpRenderSamples)) {
        warp_clip_job_refuse(app, clip_id, "the render would exceed the 2 GiB audio limit");
        return;
    }
    // Taken after the cheap checks, so a refused request never occupies a slot; when none is free
    // the request is refused, not queued.
    if (!try_take_heavy_job_slot()) {
        warp_clip_job_refuse(app, clip_id, kNoSlot);
        return;
    }
    core::Result<std::shared_ptr<audio::DecodedAudio>> rendered;
    {
        // The slot is given back at the end of this block, before errors are reported or locks
        // taken.
        const SlotHold slot;
        audio::WarpRenderInputs in;
        in.semitones = warp.semitones;
        in.formant_shift = warp.formant_shift;
        in.algorithm = warp.algorithm;
        in.source = source;
        in.target_seconds = target;
        in.pitch_formants = warp.algorithm == "elastique-pro-pitch";
        source.reset();
        rendered = audio::render_warped_clip(in, audio::library_stretchers());
    }
    if (!rendered) {
        warp_clip_job_refuse(app, clip_id, rendered.error().message);
        return;
    }
    {
        std::lock_guard lock(app.clip_renders->mutex);
        app.clip_renders->value[clip_id] = std::move(*rendered);
    }
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& clips = app.engine_state->state.clips;
        // Looked up again because the session lock was free during the render: the clip may have
        // moved in the list or been removed.
        const auto it = std::ranges::find(clips, clip_id, &core::Clip::id);
        if (it != clips.end()) {
            it->warp = warp;
            broadcast_event_text(app, core::clip_event_text("CLIP_CHANGED", *it));
        }
    }
    request_schedule_rebuild(app, kDirtyWarp);
}

}  // namespace kv::server
