// One per-track setting each, kept in the track's property map and announced
// with TRACK_CHANGED: notes, lock, tap point, MIDI quantize, follow mode,
// input sources, folder group edit, monitor mode, MIDI inserts, role, icon,
// time base, drum lanes, tag group, side-chain source, listen, time offset
// and gain trim. The engine reads a few of them back: the mixer topology
// rebuild the side-chain source, listen, trim and offset; the clip schedules
// the MIDI inserts; the armed-input job the monitor mode. Rebuilds and engine
// commands go out also for an id that names no track.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/session/session_state.hpp"
#include "core/util/convert.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/track_properties.hpp"
#include "server/wire/send_commands.hpp"
#include "server/wire/track_commands.hpp"
#include "server/wire/track_routing_commands.hpp"

namespace kv::server {
namespace {

void arm_set_sc_source(const AppState& app, action::SetTrackScSource& cmd) {
    // A track cannot key its own side-chain; empty means none.
    nlohmann::json source;
    if (cmd.source_id && !cmd.source_id->empty() && *cmd.source_id != cmd.track_id)
        source = *cmd.source_id;
    (void)emit_track_changed(app, cmd.track_id, "sc_source", std::move(source));
    request_schedule_rebuild(app, kDirtyMixer);
}

void arm_set_time_offset(const AppState& app, const action::SetTrackTimeOffset& cmd) {
    (void)emit_track_changed(app, cmd.track_id, "time_offset_ms", cmd.value_ms);
    std::uint32_t rate = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        rate = app.engine_state->state.sample_rate;
    }
    const double sr = rate < 8000 ? 48000.0 : static_cast<double>(rate);
    // The stored value stays as sent; the strip delays by at most 50 ms.
    const double ms = std::isnan(cmd.value_ms) ? 0.0 : std::clamp(cmd.value_ms, 0.0, 50.0);
    const auto samples = core::saturate_cast<std::uint64_t>(std::round(sr * (ms / 1000.0)));
    send_command(app, audio::AudioCommand::SetTimeOffset{cmd.track_id, samples});
}

void arm_set_gain_trim(const AppState& app, const action::SetTrackGainTrim& cmd) {
    const double db = std::clamp(cmd.value, -24.0, 24.0);
    (void)emit_track_changed(app, cmd.track_id, "gain_trim_db", db);
    const float gain = std::pow(10.0F, core::to_f32(db) / 20.0F);
    send_command(app, audio::AudioCommand::SetGainTrim{cmd.track_id, gain});
}

}  // namespace

bool run_track_settings_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    // Stores `value` under `key`; then asks for `rebuild` (none when 0).
    const auto store = [&](std::string_view track_id, std::string_view key, nlohmann::json value,
                           std::uint8_t rebuild = 0) {
        (void)emit_track_changed(app, track_id, key, std::move(value));
        if (rebuild != 0) request_schedule_rebuild(app, rebuild);
    };
    // A null value removes `key`.
    const auto store_or_clear = [&](std::string_view track_id, std::string_view key,
                                    nlohmann::json value) {
        (void)set_or_clear_track_property(app, track_id, key, std::move(value));
    };
    switch (action.kind) {
        case EngineActionKind::SetTrackNotes:
            return with_record<action::SetTrackNotes>(
                action, [&](auto& c) { store(c.track_id, "notes", std::move(c.notes)); });
        case EngineActionKind::SetTrackLocked:
            return with_record<action::SetTrackLocked>(
                action, [&](auto& c) { store(c.track_id, "locked", c.locked); });
        case EngineActionKind::SetTrackTapPoint:
            return with_record<action::SetTrackTapPoint>(
                action, [&](auto& c) { store(c.track_id, "tap_point", std::move(c.tap_point)); });
        case EngineActionKind::SetTrackMidiQuantize:
            return with_record<action::SetTrackMidiQuantize>(
                action, [&](auto& c) { store(c.track_id, "midi_quantize", std::move(c.value)); });
        case EngineActionKind::SetFollowMode:
            return with_record<action::SetFollowMode>(
                action, [&](auto& c) { store(c.track_id, "follow_mode", std::move(c.mode)); });
        case EngineActionKind::SetTrackInputSources:
            return with_record<action::SetTrackInputSources>(
                action, [&](auto& c) { store(c.track_id, "input_sources", std::move(c.sources)); });
        case EngineActionKind::SetFolderGroupEdit:
            return with_record<action::SetFolderGroupEdit>(
                action, [&](auto& c) { store(c.track_id, "group_edit", c.group_edit); });
        case EngineActionKind::SetTrackMonitorMode:
            return with_record<action::SetTrackMonitorMode>(action, [&](auto& c) {
                store(c.track_id, "monitor_mode", std::move(c.monitor_mode), kDirtyArmedInputs);
            });
        case EngineActionKind::SetTrackMidiInserts:
            return with_record<action::SetTrackMidiInserts>(action, [&](auto& c) {
                store(c.track_id, "midi_inserts", std::move(c.inserts), kDirtyClips);
            });
        case EngineActionKind::SetTrackRole:
            return with_record<action::SetTrackRole>(
                action, [&](auto& c) { store_or_clear(c.track_id, "role", std::move(c.role)); });
        case EngineActionKind::SetTrackIcon:
            return with_record<action::SetTrackIcon>(
                action, [&](auto& c) { store_or_clear(c.track_id, "icon", std::move(c.icon)); });
        case EngineActionKind::SetTrackTimeBase:
            return with_record<action::SetTrackTimeBase>(action, [&](auto& c) {
                store_or_clear(c.track_id, "time_base", std::move(c.time_base));
            });
        case EngineActionKind::SetTrackDrumQ:
            return with_record<action::SetTrackDrumQ>(action, [&](auto& c) {
                store_or_clear(c.track_id, "drum_lane_q", std::move(c.lanes));
            });
        case EngineActionKind::SetTrackTagGroup:
            return with_record<action::SetTrackTagGroup>(action, [&](auto& c) {
                store_or_clear(c.track_id, "tag_group", std::move(c.group));
            });
        case EngineActionKind::SetTrackScSource:
            return with_record<action::SetTrackScSource>(
                action, [&](auto& c) { arm_set_sc_source(app, c); });
        case EngineActionKind::SetTrackListen:
            return with_record<action::SetTrackListen>(action, [&](auto& c) {
                store(c.track_id, "listen", c.listen);
                send_command(app, audio::AudioCommand::SetListen{c.track_id, c.listen});
            });
        case EngineActionKind::SetTrackTimeOffset:
            return with_record<action::SetTrackTimeOffset>(
                action, [&](auto& c) { arm_set_time_offset(app, c); });
        case EngineActionKind::SetTrackGainTrim:
            return with_record<action::SetTrackGainTrim>(
                action, [&](auto& c) { arm_set_gain_trim(app, c); });
        default:
            return false;
    }
}

}  // namespace kv::server
