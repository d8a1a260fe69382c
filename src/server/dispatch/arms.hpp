// The arms of the dispatcher, grouped by concern. Each group runs the arm of
// `action.kind` when the kind is one of its own and returns true; false
// means "not mine". run_arm asks the groups in turn.
#pragma once

#include <string>
#include <vector>

#include "core/session/records.hpp"

#include "server/dispatch/dispatcher.hpp"

namespace kv::server {

bool run_transport_arm(EngineAction& action, const ArmContext& ctx);  // transport, record, renders
bool run_track_arm(EngineAction& action, const ArmContext& ctx);      // the track list
bool run_mixer_arm(EngineAction& action, const ArmContext& ctx);      // track mixer settings
bool run_clip_arm(EngineAction& action, const ArmContext& ctx);       // clip creation and placement
bool run_device_arm(EngineAction& action, const ArmContext& ctx);     // devices, snapshot, output ownership
bool run_monitoring_arm(EngineAction& action, const ArmContext& ctx); // control room and talkback
bool run_monitor_correction_arm(EngineAction& action, const ArmContext& ctx);  // room correction design
bool run_track_midi_arm(EngineAction& action, const ArmContext& ctx); // instrument, routing, MIDI settings, rig
bool run_track_settings_arm(EngineAction& action, const ArmContext& ctx);  // per-track stored settings
bool run_counterpoint_arm(EngineAction& action, const ArmContext& ctx);     // the counterpoint solver
bool run_sequencer_arm(EngineAction& action, const ArmContext& ctx);       // clip step-sequencer documents
bool run_audio_job_arm(EngineAction& action, const ArmContext& ctx);       // offline warp and pitch jobs
bool run_send_arm(EngineAction& action, const ArmContext& ctx);            // sends, VCAs, direct outputs
bool run_track_version_arm(EngineAction& action, const ArmContext& ctx);   // track versions and A/B
bool run_take_arm(EngineAction& action, const ArmContext& ctx);            // takes, warp settings, relinks
bool run_clip_property_arm(EngineAction& action, const ArmContext& ctx);   // one clip property each
bool run_recording_settings_arm(EngineAction& action, const ArmContext& ctx);  // recording settings, regions
bool run_asset_arm(EngineAction& action, const ArmContext& ctx);           // audition, import, LIST_DIR
bool run_drum_arm(EngineAction& action, const ArmContext& ctx);            // kick voice and drum kit
bool run_live_note_arm(EngineAction& action, const ArmContext& ctx);       // live notes, built-in synth settings
bool run_marker_arm(EngineAction& action, const ArmContext& ctx);          // markers, arrangement documents
bool run_session_view_arm(EngineAction& action, const ArmContext& ctx);    // scenes, session clips and settings
bool run_midi_port_arm(EngineAction& action, const ArmContext& ctx);       // MIDI ports and live input
bool run_fx_arm(EngineAction& action, const ArmContext& ctx);              // effect parameters and chains
bool run_tap_arm(EngineAction& action, const ArmContext& ctx);             // analysis taps, harmony map, warp bypass
bool run_measurement_arm(EngineAction& action, const ArmContext& ctx);     // room measurement claim, start, abort
bool run_guitar_arm(EngineAction& action, const ArmContext& ctx);          // guitar cabinets and amp models
bool run_hyper_arm(EngineAction& action, const ArmContext& ctx);           // synth-engine documents, notes, parameters
bool run_orchestra_arm(EngineAction& action, const ArmContext& ctx);       // orchestra documents, notes, section controls

// Rebuilds a track's insert layout from its effect order, plug-in inserts and
// rig split, and sends it to the audio thread (also for an unknown id).
void refresh_insert_layout(const AppState& app, const std::string& track_id);

// The ids, in track order, of the armed tracks whose kind is "audio" or
// "voice". Caller holds the session lock.
[[nodiscard]] std::vector<std::string> collect_armed_capture_tracks(const std::vector<core::Track>& tracks);

// A fresh random version-4 UUID as 36 lower-case hyphenated characters.
[[nodiscard]] std::string new_id_text();

// Runs `arm` with the action's record of type R. False (the kind is then
// answered as unsupported) when the action does not hold that record, which
// happens only while a kind's reader is not described yet.
template <class R, class Arm>
bool with_record(EngineAction& action, Arm&& arm) {
    R* record = action.get<R>();
    if (record == nullptr) return false;
    arm(*record);
    return true;
}

}  // namespace kv::server
