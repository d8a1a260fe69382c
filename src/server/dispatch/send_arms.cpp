// SET_TRACK_SEND, SET_SEND_LEVEL, SET_SEND_PRE_FADER, SET_SEND_BYPASSED,
// SET_SEND_PAN, SET_VCA_OFFSET, ADD_VCA_TARGET, REMOVE_VCA_TARGET,
// ADD_DIRECT_OUTPUT, REMOVE_DIRECT_OUTPUT.
//
// A track plays its `native_sends`; beside them the track's property map
// remembers, per return, the level, pan and switches the front end set, so a
// send removed at level zero comes back with its old pan and switches. None
// sends an engine command: the mixer rebuild picks the change up. The mixer
// is rebuilt also when the track id names no track.
#include <algorithm>
#include <optional>
#include <string>

#include "core/session/session_state.hpp"
#include "core/session/track_json.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/track_properties.hpp"
#include "server/wire/send_commands.hpp"
#include "server/wire/track_routing_commands.hpp"

namespace kv::server {
namespace {

// A level at or below this removes the send.
constexpr double kSendRemoveLevel = 1e-6;

const nlohmann::json* remembered(const core::Track& t, const char* key, const std::string& return_id) {
    const auto it = t.extra.find(key);
    if (it == t.extra.end() || !it->second.is_object()) return nullptr;
    const auto member = it->second.find(return_id);
    return member == it->second.end() ? nullptr : &*member;
}

bool remembered_flag(const core::Track& t, const char* key, const std::string& return_id) {
    const nlohmann::json* v = remembered(t, key, return_id);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

double remembered_pan(const core::Track& t, const std::string& return_id) {
    const nlohmann::json* v = remembered(t, "send_pan", return_id);
    return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

double clamp_pan(double pan) { return std::clamp(pan, -1.0, 1.0); }

core::NativeSend* send_to(core::Track& t, const std::string& target) {
    const auto it = std::ranges::find(t.native_sends, target, &core::NativeSend::target);
    return it == t.native_sends.end() ? nullptr : &*it;
}

// Keeps at most one send per target: every old one goes, the new one (when
// its level is above the removal threshold) is appended.
void replace_send(core::Track& t, core::NativeSend send) {
    std::erase_if(t.native_sends, [&](const core::NativeSend& s) { return s.target == send.target; });
    if (send.level > kSendRemoveLevel) t.native_sends.push_back(std::move(send));
}

void arm_set_track_send(const AppState& app, const action::SetTrackSend& cmd) {
    (void)announce_track_edit(app, cmd.track_id, [&](core::Track& t) {
        const core::NativeSend* old = send_to(t, cmd.target_id);
        // The remembered pan is not consulted here and the pan not clamped.
        const double pan = old != nullptr ? old->pan : 0.0;
        const bool bypassed = old != nullptr ? old->bypassed : remembered_flag(t, "send_bypassed", cmd.target_id);
        replace_send(t, {cmd.target_id, cmd.level, cmd.pre_fader, pan, bypassed});
    });
    request_schedule_rebuild(app, kDirtyMixer);
}

void arm_set_send_level(const AppState& app, const action::SetSendLevel& cmd) {
    // The announcement shows the new "sends" entry beside the old sends.
    (void)set_track_property_entry(app, cmd.track_id, "sends", cmd.return_id, cmd.gain);
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Track* t = core::find_track(app.engine_state->state, cmd.track_id)) {
            core::NativeSend send{cmd.return_id, cmd.gain, false, 0.0, false};
            if (const core::NativeSend* old = send_to(*t, cmd.return_id)) {
                send.pre_fader = old->pre_fader;
                send.pan = old->pan;
                send.bypassed = old->bypassed;
            } else {
                send.pre_fader = remembered_flag(*t, "send_pre_fader", cmd.return_id);
                send.pan = remembered_pan(*t, cmd.return_id);
                send.bypassed = remembered_flag(*t, "send_bypassed", cmd.return_id);
            }
            send.pan = clamp_pan(send.pan);
            replace_send(*t, std::move(send));
        }
    }
    request_schedule_rebuild(app, kDirtyMixer);
}

// Records `value` under `key` for the return, then sets it on the first send
// to that return when there is one.
template <class Apply>
void arm_send_switch(const AppState& app, const std::string& track_id, const std::string& return_id,
                     const char* key, nlohmann::json value, Apply&& apply) {
    (void)set_track_property_entry(app, track_id, key, return_id, std::move(value));
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Track* t = core::find_track(app.engine_state->state, track_id)) {
            if (core::NativeSend* s = send_to(*t, return_id)) apply(*s);
        }
    }
    request_schedule_rebuild(app, kDirtyMixer);
}

// The property `key` holds a list of ids: `add` appends `id` when absent
// (creating the list), otherwise every text element equal to `id` goes. A
// property of another form is left alone.
void edit_id_list(core::Track& t, const char* key, const std::string& id, bool add) {
    auto it = t.extra.find(key);
    if (it == t.extra.end()) {
        if (!add) return;
        it = t.extra.emplace(key, nlohmann::json::array()).first;
    }
    nlohmann::json& list = it->second;
    if (!list.is_array()) return;
    const auto is_id = [&](const nlohmann::json& v) { return v.is_string() && v.get_ref<const std::string&>() == id; };
    if (add) {
        if (std::ranges::none_of(list, is_id)) list.push_back(id);
        return;
    }
    nlohmann::json kept = nlohmann::json::array();
    for (auto& v : list) {
        if (!is_id(v)) kept.push_back(std::move(v));
    }
    list = std::move(kept);
}

void arm_id_list(const AppState& app, const std::string& track_id, const char* key, const std::string& id, bool add,
                 bool rebuild) {
    (void)announce_track_edit(app, track_id, [&](core::Track& t) { edit_id_list(t, key, id, add); });
    if (rebuild) request_schedule_rebuild(app, kDirtyMixer);
}

}  // namespace

bool run_send_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::SetTrackSend:
            return with_record<action::SetTrackSend>(action, [&](auto& c) { arm_set_track_send(app, c); });
        case EngineActionKind::SetSendLevel:
            return with_record<action::SetSendLevel>(action, [&](auto& c) { arm_set_send_level(app, c); });
        case EngineActionKind::SetSendPreFader:
            return with_record<action::SetSendPreFader>(action, [&](auto& c) {
                arm_send_switch(app, c.track_id, c.return_id, "send_pre_fader", c.pre,
                                [&](core::NativeSend& s) { s.pre_fader = c.pre; });
            });
        case EngineActionKind::SetSendBypassed:
            return with_record<action::SetSendBypassed>(action, [&](auto& c) {
                arm_send_switch(app, c.track_id, c.return_id, "send_bypassed", c.bypassed,
                                [&](core::NativeSend& s) { s.bypassed = c.bypassed; });
            });
        case EngineActionKind::SetSendPan:
            return with_record<action::SetSendPan>(action, [&](auto& c) {
                const double pan = clamp_pan(c.pan);
                arm_send_switch(app, c.track_id, c.return_id, "send_pan", pan,
                                [&](core::NativeSend& s) { s.pan = pan; });
            });
        case EngineActionKind::SetVcaOffset:
            return with_record<action::SetVcaOffset>(action, [&](auto& c) {
                (void)emit_track_changed(app, c.track_id, "vca_offset_db", c.value_db);
                request_schedule_rebuild(app, kDirtyMixer);
            });
        case EngineActionKind::AddVcaTarget:
            return with_record<action::AddVcaTarget>(
                action, [&](auto& c) { arm_id_list(app, c.track_id, "vca_targets", c.target_id, true, true); });
        case EngineActionKind::RemoveVcaTarget:
            return with_record<action::RemoveVcaTarget>(
                action, [&](auto& c) { arm_id_list(app, c.track_id, "vca_targets", c.target_id, false, true); });
        case EngineActionKind::AddDirectOutput:
            return with_record<action::AddDirectOutput>(
                action, [&](auto& c) { arm_id_list(app, c.track_id, "output_ids", c.output_id, true, false); });
        case EngineActionKind::RemoveDirectOutput:
            return with_record<action::RemoveDirectOutput>(
                action, [&](auto& c) { arm_id_list(app, c.track_id, "output_ids", c.output_id, false, false); });
        default: return false;
    }
}

}  // namespace kv::server
