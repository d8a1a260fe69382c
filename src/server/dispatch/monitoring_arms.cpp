// SET_CONTROL_ROOM and SET_TALKBACK_ACTIVE: the monitor path's settings go
// straight into the control-room block the audio thread reads at its next
// block. Neither answers with an event.
#include <mutex>

#include "core/observer/observer_state.hpp"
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

}  // namespace

bool run_monitoring_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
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
