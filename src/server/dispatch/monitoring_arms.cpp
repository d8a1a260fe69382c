// The session's global scale and the monitor path: SET_GLOBAL_SCALE and
// SET_CUE_LEVEL are kept in the session (the SNAPSHOT carries them);
// SET_CUE_LEVEL, SET_CONTROL_ROOM and SET_TALKBACK_ACTIVE go straight into
// the control-room block the audio thread reads at its next block. None
// answers with an event.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "server/dispatch/arms.hpp"
#include "server/jobs/schedule_builder.hpp"
#include "server/wire/monitoring_commands.hpp"

namespace kv::server {
namespace {

// The block is a sequence lock with a single writer, and a document keeps
// the cue-routing bytes and monitor sets it does not reach: writers take
// turns, so two clients' documents never tear or lose each other's update.
std::mutex g_control_room_writer;

void apply_control_room(const AppState& app, const core::ControlRoomDoc& doc) {
    {
        std::lock_guard lock(g_control_room_writer);
        core::ControlRoomParams params = app.observer->control_room.read();
        core::apply_control_room_doc(doc, params);
        app.observer->control_room.write(params);
    }
    // A talkback or external source needs the capture stream even with no
    // track armed, and frees it again when nothing else does.
    push_armed_inputs(app);
}

// The listen bus's level in the monitor: the stored value stays as sent,
// the gain is limited to 0..1.5 and a level that is not a number plays at 1.
float cue_gain_of(double level) {
    if (!std::isfinite(level)) return 1.0F;
    return static_cast<float>(std::clamp(level, 0.0, 1.5));
}

}  // namespace

bool run_monitoring_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::SetGlobalScale:
            return with_record<action::SetGlobalScale>(action, [&](auto& c) {
                std::lock_guard lock(app.engine_state->mutex);
                app.engine_state->state.global_scale_id = std::move(c.scale_id);
                app.engine_state->state.global_scale_root = c.root;
            });
        case EngineActionKind::SetCueLevel:
            return with_record<action::SetCueLevel>(action, [&](auto& c) {
                {
                    std::lock_guard lock(app.engine_state->mutex);
                    app.engine_state->state.cue_level = c.level;
                }
                app.observer->cue_level.store(cue_gain_of(c.level), std::memory_order_relaxed);
            });
        case EngineActionKind::SetControlRoom:
            return with_record<action::SetControlRoom>(
                action, [&](auto& c) { apply_control_room(app, c.control_room); });
        case EngineActionKind::SetTalkbackActive:
            return with_record<action::SetTalkbackActive>(action, [&](auto& c) {
                app.observer->talkback_active.store(c.active ? 1 : 0, std::memory_order_relaxed);
            });
        default: return false;
    }
}

}  // namespace kv::server
