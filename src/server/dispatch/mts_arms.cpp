// The microtuning commands. SET_INSERT_TUNING_MODE tells a track's strip how
// its plug-in instrument receives tuning; it changes nothing in the session
// and answers nothing. MTS_SET_ENABLED, MTS_PUBLISH and MTS_QUERY: the engine
// as tuning master of the outside microtuning library. Each answers every
// client with the master's status.
#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "audio/engine/audio_command.hpp"
#include "core/session/session_state.hpp"
#include "plugins/mts_master.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/plugin_arms.hpp"
#include "server/wire/orchestra_device_commands.hpp"

namespace kv::server {

nlohmann::json mts_status_event(plugins::MtsMaster& master) {
    const plugins::MtsStatus s = master.status();
    return nlohmann::json{{"event", "MTS_STATUS"},
                          {"available", s.available},
                          {"registered", s.registered},
                          {"num_clients", s.num_clients}};
}

std::array<double, 128> mts_cents_block(const std::vector<double>& cents) {
    std::array<double, 128> block{};
    std::copy_n(cents.begin(), std::min<std::size_t>(block.size(), cents.size()), block.begin());
    return block;
}

namespace {

// Kept for the strips built after this command (a strip built anew starts
// from it); only for a track that exists, so ids of no track pile up nowhere.
// Recorded before the command is sent, so a build that misses the command's
// strip still reads the mode.
void remember_insert_tuning_mode(const AppState& app, const std::string& track_id, std::uint8_t mode) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::find_track(app.engine_state->state, track_id) == nullptr) return;
    }
    std::lock_guard lock(app.insert_tuning_modes->mutex);
    app.insert_tuning_modes->value.insert_or_assign(track_id, mode);
}

}  // namespace

bool run_mts_arm(EngineAction& action, const ArmContext& ctx) {
    plugins::MtsMaster& master = plugins::process_mts_master();
    switch (action.kind) {
        case EngineActionKind::SetInsertTuningMode:
            return with_record<action::SetInsertTuningMode>(action, [&](auto& c) {
                const auto mode = static_cast<std::uint8_t>(c.mode);
                remember_insert_tuning_mode(ctx.app, c.track_id, mode);
                send_command(ctx.app, audio::AudioCommand::SetInsertTuningMode{std::move(c.track_id), mode});
            });
        case EngineActionKind::MtsSetEnabled:
            return with_record<action::MtsSetEnabled>(action, [&](auto& c) {
                if (c.enabled) {
                    master.register_master();
                } else {
                    master.deregister_master();
                }
                broadcast_event(ctx.app, mts_status_event(master));
            });
        case EngineActionKind::MtsPublish:
            return with_record<action::MtsPublish>(action, [&](auto& c) {
                master.set_tunings(mts_cents_block(c.cents), c.scale_name);
                broadcast_event(ctx.app, mts_status_event(master));
            });
        case EngineActionKind::MtsQuery: broadcast_event(ctx.app, mts_status_event(master)); return true;
        default: return false;
    }
}

}  // namespace kv::server
