// AUDITION_ASSET, STOP_AUDITION, IMPORT_ASSET and LIST_DIR.
//
// An asset that is not in memory is read from the decoded-asset cache (and
// kept in memory afterwards), so assets uploaded before a restart still
// play. AUDITION_ASSET runs on a thread of its own, so it may wait for the
// file; LIST_DIR runs on the blocking pool and answers with one DIR_LIST.
#include <string>

#include "audio/engine/audition.hpp"
#include "core/log/log.hpp"
#include "core/session/clip_json.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/convert.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_table.hpp"
#include "server/dispatch/arms.hpp"
#include "server/jobs/dir_listing.hpp"
#include "server/jobs/render_start.hpp"
#include "server/wire/device_tap_commands.hpp"
#include "server/wire/trigger_commands.hpp"

namespace kv::server {
namespace {

spdlog::logger& asset_arms_log() { return core::logger(core::LogTarget::ServerRoutes); }

// The asset from memory, else from the disk cache (then kept in memory);
// nullptr when neither has it. Never holds the table's lock across the read.
audio::SharedDecodedAudio asset_in_memory_or_cache(const AppState& app, const std::string& hash) {
    if (audio::SharedDecodedAudio found = find_asset(*app.assets, hash)) return found;
    audio::SharedDecodedAudio loaded = load_engine_asset(hash);
    if (loaded) insert_asset(*app.assets, hash, loaded);
    return loaded;
}

void arm_audition(const AppState& app, const action::AuditionAsset& cmd) {
    if (export_in_progress(app)) {
        asset_arms_log().debug("AUDITION_ASSET ignored: an export is rolling");
        return;
    }
    audio::SharedDecodedAudio audio = asset_in_memory_or_cache(app, cmd.asset_hash);
    if (!audio) {
        asset_arms_log().warn("AUDITION_ASSET: no PCM for {}", cmd.asset_hash);
        broadcast_event(app, {{"event", "AUDITION_MISSING"}, {"asset_hash", cmd.asset_hash}});
        return;
    }
    auto request = audio::make_owned<audio::AuditionRequest>();
    request->audio = std::move(audio);
    request->rate = cmd.rate;
    request->loop_secs = cmd.loop_secs;
    request->start_secs = cmd.start_secs;
    request->loop_start_secs = cmd.loop_start_secs;
    request->gain = core::to_f32(cmd.gain);
    request->loop = cmd.loop;
    send_command(app, audio::AudioCommand::StartAudition{std::move(request)});
}

void arm_import(const AppState& app, action::ImportAsset& cmd) {
    double bpm = 0.0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        bpm = app.engine_state->state.transport.bpm;
    }
    // An asset only on the disk cache (after a restart) is loaded here, or
    // its clip would stay zero beats long and never be scheduled.
    const audio::SharedDecodedAudio audio = asset_in_memory_or_cache(app, cmd.asset_hash);
    double length_beats = 0.0;
    if (audio) {
        const double secs = audio->sample_rate == 0
                                ? 0.0
                                : static_cast<double>(audio->frames) / static_cast<double>(audio->sample_rate);
        length_beats = core::played_tempo_bpm(bpm) * secs / 60.0;
    } else {
        asset_arms_log().warn("IMPORT_ASSET: asset {} is neither in memory nor in the asset cache; its clip has length 0",
                   cmd.asset_hash);
    }
    core::Clip clip;
    clip.id = new_id_text();
    clip.kind = "audio";
    clip.track_id = std::move(cmd.track_id);
    clip.name = std::move(cmd.name);
    clip.asset_hash = cmd.asset_hash;
    clip.start_beats = cmd.start_beats;
    clip.length_beats = length_beats;
    clip.gain = 1.0;
    clip.source = "desktop";
    const nlohmann::json event = {{"event", "CLIP_ADDED"}, {"clip", core::clip_to_json_value(clip)}};
    {
        std::lock_guard lock(app.engine_state->mutex);
        app.engine_state->state.clips.push_back(std::move(clip));
    }
    broadcast_event(app, event);
    if (audio) request_schedule_rebuild(app, kDirtyWarp);
}

}  // namespace

bool run_asset_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::AuditionAsset:
            return with_record<action::AuditionAsset>(action, [&](auto& c) { arm_audition(app, c); });
        case EngineActionKind::StopAudition:
            send_command(app, audio::AudioCommand::StopAudition{});
            return true;
        case EngineActionKind::ImportAsset:
            return with_record<action::ImportAsset>(action, [&](auto& c) { arm_import(app, c); });
        case EngineActionKind::ListDir:
            return with_record<action::ListDir>(action, [&](auto& c) { list_dir_job(app, c.path, c.request_id); });
        default: return false;
    }
}

}  // namespace kv::server
