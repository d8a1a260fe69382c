// The effect parameter and chain commands: the master chain's record
// (SET_FX_PARAM, SET_EQ_STATE, SET_FX_ORDER, SET_MASTER_FX) and each track's
// (SET_TRACK_FX_PARAM, SET_TRACK_FX, SET_TRACK_FX_LIVE, SET_TRACK_QRHYTHM,
// SET_TRACK_FX_ORDER). Records change under the session lock; chains are
// built and commands sent after it is released. A track's first edit mounts
// a whole chain; later edits send records only, decided for every arm by
// whether the track's chain was mounted. A parameter an automation lane
// reads keeps the lane's value on the audio side: the command's value is
// stored as the chain's own, and comes back when the lane goes or the
// transport stops.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/owned.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "core/fxparams/fx_param_keys.hpp"
#include "core/fxparams/fx_params_json.hpp"
#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/fx_chain_mount.hpp"
#include "server/dispatch/tap_arms.hpp"
#include "server/wire/sound_param_commands.hpp"
#include "server/wire/switch_chain_commands.hpp"

namespace kv::server {
namespace {

// Top-level keys of `patch` replace those of `stored` when both are
// objects; otherwise the stored document stays as it is.
void merge_json_object(nlohmann::json& stored, const nlohmann::json& patch) {
    if (!stored.is_object() || !patch.is_object()) return;
    for (const auto& [key, value] : patch.items()) stored[key] = value;
}

void log_qr_engine_refused(const std::string& track_id) {
    core::logger(core::LogTarget::ServerRoutes)
        .warn("track {}: quantum-rhythm engine dropped (command queue full) — retrying on next patch", track_id);
}

void log_qr_chain_refused(const std::string& track_id) {
    core::logger(core::LogTarget::ServerRoutes)
        .warn("track {}: effect chain dropped (command queue full) — retrying on next patch", track_id);
}

void send_master(const AppState& app, const core::FxParams& params) {
    core::FxParams copy = audio::clone_fx_params(params);
    audio::Owned<audio::EqKernelDesign> kernel = audio::design_eq_kernel(copy, fx_chain_rate(app));
    send_command(app, audio::AudioCommand::SetMasterFxParams{audio::make_owned<core::FxParams>(std::move(copy)),
                                                             std::move(kernel)});
}

// Changes the master record under the lock and sends a copy.
template <class Change>
void edit_master(const AppState& app, Change&& change) {
    const LaneValues now = lanes_reading_now(app);
    core::FxParams copy;
    {
        std::lock_guard lock(app.engine_state->mutex);
        core::FxParams& params = app.engine_state->state.master_fx_params;
        change(params);
        copy = params;
    }
    if (hold_master_lane_params(now, copy)) note_held_chain(app, std::nullopt);
    send_master(app, copy);
}

void arm_set_master_fx(const AppState& app, action::SetMasterFx& cmd) {
    const LaneValues now = lanes_reading_now(app);
    nlohmann::json document;
    core::FxParams copy;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        if (!state.master_fx) state.master_fx = nlohmann::json::object();
        merge_json_object(*state.master_fx, cmd.params);
        document = *state.master_fx;
        core::load_fx_params_json(state.master_fx_params, document);
        copy = state.master_fx_params;
    }
    if (hold_master_lane_params(now, copy)) note_held_chain(app, std::nullopt);
    send_master(app, copy);
    broadcast_event(app, {{"event", "MASTER_FX_CHANGED"}, {"params", std::move(document)}});
}

// Changes a track's record (created with every effect off) under the lock,
// then updates or mounts its chain.
template <class Change>
void edit_track(const AppState& app, const std::string& track_id, Change&& change) {
    const LaneValues now = lanes_reading_now(app);
    core::FxParams copy;
    bool mounted = false;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        mounted = state.mounted_fx_tracks.contains(track_id);
        core::FxParams& params = core::insert_default_fx_params(state.track_fx_params, track_id);
        change(params);
        copy = params;
    }
    if (hold_track_lane_params(now, track_id, copy)) note_held_chain(app, track_id);
    update_or_mount_track_fx(app, track_id, mounted, copy);
}

// The patch is merged under the lock; then, for a track that already had a
// record, the engine hand-over its switch asks for and the record, or for a
// new track a whole chain (mounted without marking the track).
void arm_set_track_qrhythm(const AppState& app, action::SetTrackQrhythm& cmd) {
    const LaneValues now = lanes_reading_now(app);
    core::FxParams copy;
    bool existed = false;
    bool on_before = false;
    bool on_now = false;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        // A chain whose mount was refused never reached the audio thread.
        existed = state.track_fx_params.contains(cmd.track_id) && !state.qr_chain_refused.contains(cmd.track_id);
        state.qr_chain_refused.erase(cmd.track_id);  // set again below if this mount is refused too
        core::FxParams& params = core::insert_default_fx_params(state.track_fx_params, cmd.track_id);
        // A refused engine never reached the chain: the effect is off there.
        on_before = params.qr_on != 0 && !state.qr_engine_refused.contains(cmd.track_id);
        on_now = core::set_qrhythm_patch(params, std::move(cmd.patch));
        state.qr_engine_refused.erase(cmd.track_id);  // set again below if this hand-over is refused too
        copy = params;
    }
    if (hold_track_lane_params(now, cmd.track_id, copy)) note_held_chain(app, cmd.track_id);
    const float rate = fx_chain_rate(app);
    if (!existed) {
        audio::Owned<audio::FxChain> chain = audio::build_fx_chain(rate, audio::clone_fx_params(copy));
        if (!audio::try_send_cmd(*app.commands, audio::AudioCommand::MountFxChain{cmd.track_id, std::move(chain)})) {
            log_qr_chain_refused(cmd.track_id);
            std::lock_guard lock(app.engine_state->mutex);
            app.engine_state->state.qr_chain_refused.insert(cmd.track_id);
        }
        return;
    }
    if (!on_before && on_now) {
        auto sent = audio::try_send_cmd(*app.commands,
                                        audio::AudioCommand::SetTrackQrhythm{cmd.track_id, audio::new_chain_qr_engine(rate)});
        if (!sent) {
            log_qr_engine_refused(cmd.track_id);
            std::lock_guard lock(app.engine_state->mutex);
            app.engine_state->state.qr_engine_refused.insert(cmd.track_id);
        }
    } else if (on_before && !on_now) {
        send_command(app, audio::AudioCommand::SetTrackQrhythm{cmd.track_id, nullptr});
    }
    send_command(app, audio::AudioCommand::SetTrackFxParams{
                          cmd.track_id, audio::make_owned<core::FxParams>(audio::clone_fx_params(copy))});
}

void arm_set_track_fx(const AppState& app, action::SetTrackFx& cmd) {
    const LaneValues now = lanes_reading_now(app);
    nlohmann::json document;
    core::FxParams copy;
    bool mounted = false;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        auto [doc, created] = state.track_fx.try_emplace(cmd.track_id, nlohmann::json::object());
        merge_json_object(doc->second, cmd.params);
        document = doc->second;
        mounted = state.mounted_fx_tracks.contains(cmd.track_id);
        auto [rec, fresh] = state.track_fx_params.try_emplace(cmd.track_id, core::fx_params_default());
        core::load_fx_params_json(rec->second, document);
        copy = rec->second;
    }
    if (hold_track_lane_params(now, cmd.track_id, copy)) note_held_chain(app, cmd.track_id);
    update_or_mount_track_fx(app, cmd.track_id, mounted, copy);
    bring_phase_analyzer(app, cmd.track_id, eq_phase_align_on(copy), fx_chain_rate(app));
    broadcast_event(app,
                    {{"event", "TRACK_FX_CHANGED"}, {"params", std::move(document)}, {"track_id", cmd.track_id}});
}

}  // namespace

bool run_fx_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::SetFxParam:
            return with_record<action::SetFxParam>(action, [&](auto& c) {
                edit_master(app, [&](core::FxParams& p) { core::set_fx_param(p, c.key, c.value); });
            });
        case EngineActionKind::SetEqState:
            return with_record<action::SetEqState>(action, [&](auto& c) {
                edit_master(app, [&](core::FxParams& p) { p.eq_state = std::move(c.eq); });
            });
        case EngineActionKind::SetFxOrder:
            return with_record<action::SetFxOrder>(action, [&](auto& c) {
                edit_master(app, [&](core::FxParams& p) { p.fx_order = std::move(c.order); });
            });
        case EngineActionKind::SetMasterFx:
            return with_record<action::SetMasterFx>(action, [&](auto& c) { arm_set_master_fx(app, c); });
        case EngineActionKind::SetTrackFxParam:
            return with_record<action::SetTrackFxParam>(action, [&](auto& c) {
                edit_track(app, c.track_id, [&](core::FxParams& p) { core::set_fx_param(p, c.key, c.value); });
            });
        case EngineActionKind::SetTrackFx:
            return with_record<action::SetTrackFx>(action, [&](auto& c) { arm_set_track_fx(app, c); });
        case EngineActionKind::SetTrackFxLive:
            return with_record<action::SetTrackFxLive>(action, [&](auto& c) {
                bool align = false;
                edit_track(app, c.track_id, [&](core::FxParams& p) {
                    core::apply_fx_params_patch_json(p, c.params);
                    align = eq_phase_align_on(p);
                });
                bring_phase_analyzer(app, c.track_id, align, fx_chain_rate(app));
            });
        case EngineActionKind::SetTrackQrhythm:
            return with_record<action::SetTrackQrhythm>(action, [&](auto& c) { arm_set_track_qrhythm(app, c); });
        case EngineActionKind::SetTrackFxOrder:
            return with_record<action::SetTrackFxOrder>(action, [&](auto& c) {
                edit_track(app, c.track_id, [&](core::FxParams& p) { p.fx_order = std::move(c.order); });
                refresh_insert_layout(app, c.track_id);
            });
        default: return false;
    }
}

}  // namespace kv::server
