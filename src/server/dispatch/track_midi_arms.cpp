// What plays a track's notes and where its signal and notes go:
// SET_TRACK_INSTRUMENT_PRESET, SET_TRACK_OUTPUT, SET_CHORD_TARGET_TRACK, the
// four MIDI note settings, SET_TRACK_MIDI_OUT_TRACKS, and the instrument
// documents SET_TRACK_INSTRUMENT_RIG, SET_SAMPLER, SET_MODULAR and
// SET_ORCHESTRA. Each edits the track under the session lock and announces
// it with TRACK_CHANGED; the note schedules, the mixer and the strip's insert
// layout follow through rebuild requests, which go out also for an id that
// names no track.
//
// The plug-in instrument commands are armed with the other plug-in commands
// (plugin_arms.cpp). The MIDI output port commands have their own file.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine/owned.hpp"
#include "audio/mixer/insert_layout_builder.hpp"
#include "core/fxparams/fx_kind.hpp"
#include "core/instruments/rig_blend.hpp"
#include "core/session/session_state.hpp"
#include "core/util/convert.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/midi_port_arms.hpp"
#include "server/dispatch/mixer_arms.hpp"
#include "server/dispatch/track_properties.hpp"
#include "server/jobs/clip_schedule_job.hpp"
#include "server/jobs/track_media.hpp"
#include "server/wire/track_midi_commands.hpp"
#include "server/wire/track_routing_commands.hpp"

namespace kv::server {
namespace {

// An empty id means none.
std::optional<std::string> track_midi_arms_id_or_none(std::optional<std::string>& id) {
    if (id && !id->empty()) return std::move(*id);
    return std::nullopt;
}

// A number member of a rig object as a 64-bit float; none when the rig is
// not an object or the member is absent or not a number.
std::optional<double> rig_number(const nlohmann::json& rig, const char* key) {
    if (!rig.is_object()) return std::nullopt;
    const auto it = rig.find(key);
    if (it == rig.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Bank and program as the rig holds them, compared before and after a merge.
using ProgramNumbers = std::array<std::optional<double>, 3>;

ProgramNumbers program_numbers(const nlohmann::json& rig) {
    return {rig_number(rig, "bankMsb"), rig_number(rig, "bankLsb"), rig_number(rig, "program")};
}

void arm_set_instrument_rig(const AppState& app, action::SetTrackInstrumentRig& cmd) {
    const bool mixer_flag =
        cmd.rig.is_object() && (cmd.rig.contains("multiOut") || cmd.rig.contains("cueSends"));
    const bool freeze_flag = cmd.rig.is_object() &&
                             (cmd.rig.contains("freeze") || cmd.rig.contains("instrumentBypassed"));
    const bool layout_flag = cmd.rig.is_object() && cmd.rig.contains("insertLayout");
    bool program_changed = false;
    (void)announce_track_edit(app, cmd.track_id, [&](core::Track& t) {
        auto [it, inserted] = t.extra.try_emplace("instrument_rig", nlohmann::json::object());
        nlohmann::json& rig = it->second;
        const ProgramNumbers before = program_numbers(rig);
        if (rig.is_object() && cmd.rig.is_object()) {
            for (auto& [key, value] : cmd.rig.items()) rig[key] = std::move(value);
        } else {
            rig = std::move(cmd.rig);
        }
        program_changed = program_numbers(rig) != before;
    });
    if (program_changed) send_program_change(app, cmd.track_id);
    request_schedule_rebuild(app, kDirtyClips);
    if (freeze_flag) request_schedule_rebuild(app, kDirtyWarp);
    if (mixer_flag) request_schedule_rebuild(app, kDirtyMixer);
    if (layout_flag) refresh_insert_layout(app, cmd.track_id);
}

// Edits one member of the track, announces it, then asks for `rebuild`
// (none when 0) whether or not the track exists.
template <class Change>
void edit_and_rebuild(const AppState& app, std::string_view track_id, std::uint8_t rebuild,
                      Change&& change) {
    (void)announce_track_edit(app, track_id, change);
    if (rebuild != 0) request_schedule_rebuild(app, rebuild);
}

}  // namespace

void refresh_insert_layout(const AppState& app, const std::string& track_id) {
    std::vector<std::string> order;
    std::vector<std::string> instance_ids;
    std::optional<core::RigBlend> blend;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& state = app.engine_state->state;
        if (const auto fx = state.track_fx_params.find(track_id);
            fx != state.track_fx_params.end()) {
            order = fx->second.fx_order;
        }
        if (order.empty()) order = core::fx_order_names();
        if (const core::Track* t = core::find_track(state, track_id)) {
            for (const auto& p : t->plugins) instance_ids.push_back(p.instance_id);
            if (const auto rig = t->extra.find("instrument_rig");
                rig != t->extra.end() && rig->second.is_object()) {
                if (const auto layout = rig->second.find("insertLayout");
                    layout != rig->second.end()) {
                    blend = core::read_instrument_rig_blend(*layout, order.size());
                }
            }
        }
    }
    std::optional<audio::RigSplit> split;
    if (blend) {
        split = audio::RigSplit{.rig_mode = static_cast<std::uint8_t>(blend->split_at ? 1 : 0),
                                .split_at = blend->split_at.value_or(0),
                                .pre_fader_count = blend->pre_fader_count,
                                .rig_gains = {blend->gain_a, blend->gain_b}};
    }
    send_command(app, audio::AudioCommand::InstallInsertLayout{
                          track_id, audio::make_owned<audio::InsertLayout>(
                                        audio::build_insert_layout(order, instance_ids, split))});
}

bool run_track_midi_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::SetTrackInstrumentPreset:
            return with_record<action::SetTrackInstrumentPreset>(action, [&](auto& c) {
                // The preset picks the built-in voice the note schedule carries.
                edit_and_rebuild(app, c.track_id, kDirtyClips, [&](core::Track& t) {
                    t.instrument_preset = std::move(c.preset);
                    t.instrument_voice = std::move(c.voice);
                });
            });
        case EngineActionKind::SetTrackOutput:
            return with_record<action::SetTrackOutput>(action, [&](auto& c) {
                edit_and_rebuild(app, c.track_id, kDirtyMixer,
                                 [&](core::Track& t) { t.output_id = track_midi_arms_id_or_none(c.output_id); });
            });
        case EngineActionKind::SetChordTargetTrack:
            return with_record<action::SetChordTargetTrack>(action, [&](auto& c) {
                edit_and_rebuild(app, c.track_id, 0, [&](core::Track& t) {
                    t.chord_target_track_id = track_midi_arms_id_or_none(c.target_track_id);
                });
            });
        case EngineActionKind::SetTrackMidiTranspose:
            return with_record<action::SetTrackMidiTranspose>(action, [&](auto& c) {
                edit_and_rebuild(app, c.track_id, kDirtyClips,
                                 [&](core::Track& t) { t.midi_transpose = c.semitones; });
            });
        case EngineActionKind::SetTrackMidiVelocityScale:
            return with_record<action::SetTrackMidiVelocityScale>(action, [&](auto& c) {
                edit_and_rebuild(app, c.track_id, kDirtyClips, [&](core::Track& t) {
                    t.midi_velocity_scale = c.scale < 0.0 ? 0.0 : c.scale;
                });
            });
        case EngineActionKind::SetTrackMidiVelocityOffset:
            return with_record<action::SetTrackMidiVelocityOffset>(action, [&](auto& c) {
                edit_and_rebuild(app, c.track_id, kDirtyClips,
                                 [&](core::Track& t) { t.midi_velocity_offset = c.offset; });
            });
        case EngineActionKind::SetTrackMidiChannel:
            return with_record<action::SetTrackMidiChannel>(action, [&](auto& c) {
                edit_and_rebuild(app, c.track_id, kDirtyClips, [&](core::Track& t) {
                    t.midi_channel = std::min<std::uint8_t>(c.channel, 16);
                });
            });
        case EngineActionKind::SetTrackMidiOutTracks:
            return with_record<action::SetTrackMidiOutTracks>(action, [&](auto& c) {
                edit_and_rebuild(app, c.track_id, 0, [&](core::Track& t) {
                    t.midi_out_track_ids = std::move(c.target_track_ids);
                });
                // At once, so the connection's next command already finds
                // the notes on their new targets.
                rebuild_clip_schedules(app);
            });
        case EngineActionKind::SetTrackInstrumentRig:
            return with_record<action::SetTrackInstrumentRig>(
                action, [&](auto& c) { arm_set_instrument_rig(app, c); });
        case EngineActionKind::SetSampler:
            return with_record<action::SetSampler>(action, [&](auto& c) {
                (void)emit_track_changed(app, c.track_id, "sampler", std::move(c.sampler));
                // The mount reads the property just written and reports by
                // itself; the connection's next command waits for it.
                mount_sampler_patch(app, c.track_id);
            });
        case EngineActionKind::SetModular:
            return with_record<action::SetModular>(action, [&](auto& c) {
                (void)emit_track_changed(app, c.track_id, "modular", std::move(c.modular));
            });
        case EngineActionKind::SetOrchestra:
            return with_record<action::SetOrchestra>(action, [&](auto& c) {
                (void)emit_track_changed(app, c.track_id, "orchestra", std::move(c.orchestra));
            });
        default:
            return false;
    }
}

}  // namespace kv::server
