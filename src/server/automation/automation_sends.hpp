// The automation task's send phases over one set of lane values, the
// give-back of targets no lane drives any more, and the put-back when the
// transport stops. Each offers its commands through the environment it is
// given (the live channel, or a render's stamped one) and keeps what was
// refused for the next tick. Automation task only.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/session/records.hpp"
#include "server/automation/automation_inbox.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/automation/lane_values.hpp"

namespace kv::server {

// A lane's gain in dB as the strip plays it: clamped to -96..24 dB, made
// linear in 32 bits and multiplied by the track's VCA factor. Caller holds
// the session lock.
[[nodiscard]] float automated_strip_gain(const std::vector<core::Track>& tracks, const std::string& track_id,
                                         double db);

// The parameters a chain's lane values name, for its record to set those
// alone (audio/mixer/automation/lane_fx_params.hpp).
[[nodiscard]] audio::LaneParamSet lane_param_set(const std::map<std::string, double>& values);

// The commands that give every target `values` holds its value at once
// (each marked to snap): the strips' fader, pan and mute, and copies of the
// master's and the mounted track chains' records with the lanes' values
// written in (the session keeps its own). `started`, when given, notes the
// targets. Caller holds the session lock.
[[nodiscard]] std::vector<audio::AudioCommand> lane_snap_commands(const core::EngineState& st,
                                                                  const LaneValues& values, AutomationInbox* started);

// While the session loops: the lanes' values at the loop's start, to be
// held on the audio side for the next wrap; none when the loop is off or no
// lane gives a value there. Caller holds the session lock.
[[nodiscard]] std::optional<audio::AudioCommand> loop_start_command(const core::EngineState& st,
                                                                    std::span<const audio::AutomationLane> lanes);

// Forgets every value sent, so that each goes again.
void forget_sent_values(AutomationPlayback& pb);

// The send phase: the values that moved (or that a command overrode) go out.
void send_lane_values(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env,
                      const LaneValues& values);

// Every target the task drives that `values` no longer holds (its lane was
// removed, switched off, emptied or replaced by another kind) gets its own
// value back at once and is forgotten, as a stop does: the track's fader
// times its VCA factor, its pan and mute; the effect parameter's value from
// before automation. A refused command keeps its target for the next tick.
void release_unautomated(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env,
                         const LaneValues& values);

// Whether the task still drives or owes anything to put back.
[[nodiscard]] bool holds_automated_targets(const AutomationPlayback& pb) noexcept;

// The transport stopped: every automated target gets its own value back
// and the task forgets everything it sent.
void restore_automated(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env);

}  // namespace kv::server
