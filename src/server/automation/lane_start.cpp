// The lanes' values ahead of a transport start and of a loop's wrap, and
// the notes the mixer commands leave for the automation task.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/engine/loop_wrap_values.hpp"
#include "audio/engine/owned.hpp"
#include "core/fxparams/fx_param_keys.hpp"
#include "core/log/log.hpp"
#include "core/util/convert.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/automation/automation_sends.hpp"
#include "server/automation/lane_values.hpp"

namespace kv::server {
namespace {

spdlog::logger& lane_start_log() { return core::logger(core::LogTarget::Server); }

// The transport's own channel first, so the Play or Seek sent next is
// applied after these; a full one leaves the general channel. True when
// queued.
bool send_ahead_of_transport(const AppState& app, audio::AudioCommand command) {
    auto sent = app.commands->priority.try_send(std::move(command));
    if (sent) return true;
    return audio::try_send_general(*app.commands, std::move(sent.error().value)).has_value();
}

}  // namespace

std::vector<audio::AudioCommand> lane_snap_commands(const core::EngineState& st, const LaneValues& values,
                                                    AutomationInbox* started) {
    std::vector<audio::AudioCommand> commands;
    for (const auto& [id, db] : values.gain_db) {
        commands.push_back({audio::AudioCommand::SetFader{
            .track_id = id, .gain = automated_strip_gain(st.tracks, id, db), .snap = true, .lane = true}});
        if (started) started->start_gains.insert(id);
    }
    for (const auto& [id, pan] : values.pan) {
        commands.push_back({audio::AudioCommand::SetPan{.track_id = id, .pan = core::to_f32(pan), .snap = true, .lane = true}});
        if (started) started->start_pans.insert(id);
    }
    for (const auto& [id, muted] : values.mute) {
        commands.push_back({audio::AudioCommand::SetMute{.track_id = id, .on = muted, .snap = true, .lane = true}});
        if (started) started->start_mutes.insert(id);
    }
    // Copies with the lanes' values: the session keeps its own until the
    // task writes them at its next tick.
    if (!values.master.empty()) {
        core::FxParams copy = st.master_fx_params;
        for (const auto& [key, value] : values.master) core::set_fx_param(copy, key, value);
        commands.push_back({audio::AudioCommand::SetMasterFxParams{.params = audio::make_owned<core::FxParams>(std::move(copy)),
                                                                   .snap = true,
                                                                   .lane_params = lane_param_set(values.master)}});
        if (started) started->start_master_fx = true;
    }
    for (const auto& [track_id, params] : values.track) {
        // Only a mounted chain takes a record.
        if (!st.mounted_fx_tracks.contains(track_id)) continue;
        const auto entry = st.track_fx_params.find(track_id);
        core::FxParams copy = entry != st.track_fx_params.end() ? entry->second : core::fx_params_all_off();
        for (const auto& [key, value] : params) core::set_fx_param(copy, key, value);
        commands.push_back({audio::AudioCommand::SetTrackFxParams{.track_id = track_id,
                                                                  .params = audio::make_owned<core::FxParams>(std::move(copy)),
                                                                  .snap = true,
                                                                  .lane_params = lane_param_set(params)}});
        if (started) started->start_fx_tracks.insert(track_id);
    }
    return commands;
}

std::optional<audio::AudioCommand> loop_start_command(const core::EngineState& st,
                                                      std::span<const audio::AutomationLane> lanes) {
    const core::TransportState& t = st.transport;
    if (!t.loop_enabled || lanes.empty()) return std::nullopt;
    auto held = audio::make_owned<audio::LoopStartValues>();
    held->start_beats = t.loop_start_beats;
    held->end_beats = t.loop_end_beats;
    held->commands = lane_snap_commands(st, evaluate_lanes(lanes, t.loop_start_beats), nullptr);
    if (held->commands.empty()) return std::nullopt;
    return audio::AudioCommand{audio::AudioCommand::SetLoopStartValues{std::move(held)}};
}

void send_automation_start(const AppState& app, std::uint32_t generation, StartValuesRoute route) {
    std::shared_ptr<const std::vector<audio::AutomationLane>> lanes;
    {
        std::lock_guard lock(app.automation_lanes->mutex);
        lanes = app.automation_lanes->value;
    }
    if (!lanes || lanes->empty()) return;
    std::vector<audio::AudioCommand> commands;
    AutomationInbox started;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& st = app.engine_state->state;
        // The position and the tracks' own values of one moment.
        commands = lane_snap_commands(st, evaluate_lanes(*lanes, st.transport.position_beats), &started);
        // A start just short of the loop's end wraps before the task's
        // first tick: the loop start's values go with it.
        if (auto held = loop_start_command(st, *lanes)) {
            commands.push_back(std::move(*held));
            started.start_loop_values = true;
        }
    }
    if (commands.empty()) return;
    {
        // Told before the values go, so that the task, whenever it ticks,
        // puts back what they changed.
        std::lock_guard lock(app.automation_inbox->mutex);
        AutomationInbox& in = app.automation_inbox->value;
        in.start_generation = generation;
        in.start_gains.merge(started.start_gains);
        in.start_pans.merge(started.start_pans);
        in.start_mutes.merge(started.start_mutes);
        in.start_fx_tracks.merge(started.start_fx_tracks);
        in.start_master_fx = in.start_master_fx || started.start_master_fx;
        in.start_loop_values = in.start_loop_values || started.start_loop_values;
    }
    std::size_t refused = 0;
    for (auto& command : commands) {
        const bool queued = route == StartValuesRoute::AfterInstalls
                                ? audio::try_send_general(*app.commands, std::move(command)).has_value()
                                : send_ahead_of_transport(app, std::move(command));
        if (!queued) ++refused;
    }
    // A refused value is counted with the other dropped commands; the
    // tracks it names start at their own settings, until the task's first
    // tick after the Play sends every lane's value again.
    if (refused != 0) {
        lane_start_log().warn("{} of {} automation values for the transport's start were refused: the command "
                              "channel is full; the tracks start at their own settings until automation catches up",
                              refused, commands.size());
    }
}

void note_held_strip(const AppState& app, std::string_view track_id, StripSetting setting) {
    {
        std::lock_guard lock(app.automation_inbox->mutex);
        AutomationInbox& in = app.automation_inbox->value;
        switch (setting) {
            case StripSetting::Fader: in.held_gains.emplace(track_id); break;
            case StripSetting::Pan: in.held_pans.emplace(track_id); break;
            case StripSetting::Mute: in.held_mutes.emplace(track_id); break;
        }
    }
    ring_automation_bell();
}

void note_held_chain(const AppState& app, std::optional<std::string_view> track_id) {
    {
        std::lock_guard lock(app.automation_inbox->mutex);
        AutomationInbox& in = app.automation_inbox->value;
        if (track_id) {
            in.held_fx_tracks.emplace(*track_id);
        } else {
            in.held_master_fx = true;
        }
    }
    ring_automation_bell();
}

void note_strip_command(const AppState& app, std::string_view track_id, StripSetting setting) {
    std::lock_guard lock(app.automation_inbox->mutex);
    AutomationInbox& in = app.automation_inbox->value;
    switch (setting) {
        case StripSetting::Fader: in.faders.emplace(track_id); break;
        case StripSetting::Pan: in.pans.emplace(track_id); break;
        case StripSetting::Mute: in.mutes.emplace(track_id); break;
    }
}

}  // namespace kv::server
