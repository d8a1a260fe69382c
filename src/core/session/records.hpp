// The plain records of the session model: the transport, tracks with their
// plug-ins and sends, clips with their notes, controller points and warp
// settings, markers, tempo points and the whole EngineState. Plain structs
// with public fields; the JSON forms live in the *_json files beside this
// one, the lock in session_state.hpp.
//
// Documents and lists the front end owns are kept as nlohmann::json values
// and written back unchanged. Maps keyed by text are std::map so that their
// iteration (and every JSON object built from them) runs in byte order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fxparams/fx_params.hpp"

namespace kv::core {

// Keys of a front-end object that the record does not declare, stored as
// sent and written back at the top level of the record's object.
using ExtraFields = std::map<std::string, nlohmann::json>;

struct TransportState {
    std::string status{};  // "playing", "recording", "paused", "stopped"; empty at start
    double position_beats = 0.0;
    double position_secs = 0.0;
    double bpm = 0.0;  // session tempo and the tempo map's base tempo
    std::uint32_t time_signature_num = 0;
    std::uint32_t time_signature_den = 0;
    bool loop_enabled = false;
    double loop_start_beats = 0.0;
    double loop_end_beats = 0.0;
    std::uint64_t host_time_ms = 0;  // wall clock of the last status change, ms since 1970
    std::uint32_t engine_samples = 0;
};

struct PluginParam {
    std::uint32_t id = 0;
    std::string name{};
    double value = 0.0;
    double min = 0.0;
    double max = 0.0;
    double default_value = 0.0;  // "default" in JSON (a C++ keyword)
};

struct PluginInstance {
    std::string id{};
    std::string name{};
    std::string vendor{};
    std::string format{};  // "CLAP" or "VST3"
    bool is_instrument = false;
    std::vector<PluginParam> params{};
    std::uint32_t latency_samples = 0;
    std::string instance_id{};
    std::string path{};
    bool bypassed = false;
};

struct NativeSend {
    std::string target{};  // id of the receiving track
    double level = 0.0;
    bool pre_fader = false;
    double pan = 0.0;
    bool bypassed = false;
};

struct Track {
    std::string id{};
    std::string name{};
    std::string kind{};
    std::string color{};
    double fader = 0.0;
    double pan = 0.0;
    bool muted = false;
    bool soloed = false;
    bool solo_safe = false;
    bool armed = false;
    std::optional<std::string> input_id{};
    std::uint64_t index = 0;
    std::vector<PluginInstance> plugins{};
    std::optional<std::string> instrument_preset{};
    std::optional<std::map<std::string, double>> instrument_voice{};
    std::optional<PluginInstance> instrument_plugin{};
    std::optional<std::string> output_id{};
    std::optional<std::string> midi_output_id{};
    std::vector<std::string> midi_out_track_ids{};
    std::optional<std::string> chord_target_track_id{};
    std::optional<std::string> owner{};
    std::vector<NativeSend> native_sends{};
    bool phase_invert = false;
    std::optional<std::string> channel_mode{};
    std::int32_t midi_transpose = 0;
    double midi_velocity_scale = 0.0;
    double midi_velocity_offset = 0.0;
    std::uint8_t midi_channel = 0;
    ExtraFields extra{};  // "role", "icon", ...; a null value removes the key
};

struct MidiNote {
    std::string id{};
    double start_beats = 0.0;
    double length_beats = 0.0;
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
    double pitch_offset = 0.0;
    bool muted = false;
    ExtraFields extra{};
};

struct MidiCcEvent {
    std::string id{};
    std::uint16_t cc = 0;  // controller numbers are 16-bit here
    double beat = 0.0;
    double value = 0.0;
    std::optional<double> curve{};
};

struct WarpMarker {
    double source_sec = 0.0;
    double target_beat = 0.0;
};

struct WarpInfo {
    double original_bpm = 0.0;
    double original_length_secs = 0.0;
    std::optional<double> target_bpm{};
    std::string algorithm{};
    std::optional<double> semitones{};
    std::optional<bool> preserve_formants{};
    std::optional<double> formant_shift{};
    std::optional<std::vector<WarpMarker>> warp_markers{};
    std::optional<std::string> warp_mode{};
    std::optional<std::string> source_asset_hash{};
    std::optional<bool> warp_realtime{};
    std::optional<bool> warp_edit_mode{};
    std::optional<std::vector<double>> hitpoint_beats{};
};

struct Clip {
    std::string id{};
    std::string track_id{};
    double start_beats = 0.0;
    double length_beats = 0.0;
    std::string name{};
    std::optional<std::string> color{};
    std::string kind{};
    bool muted = false;
    double gain = 0.0;
    std::vector<MidiNote> midi_notes{};
    std::vector<MidiCcEvent> midi_cc{};
    std::optional<std::string> asset_hash{};
    std::optional<WarpInfo> warp{};
    std::string source{};
    std::optional<double> fade_in{};
    std::optional<double> fade_out{};
    std::optional<double> fade_in_bend{};
    std::optional<double> fade_out_bend{};
    std::optional<nlohmann::json> gain_envelope{};
    std::optional<nlohmann::json> clip_fx{};
    std::optional<nlohmann::json> sequencer_config{};
    std::optional<double> source_offset{};
    std::optional<double> source_offset_sec{};
    std::optional<double> clip_duration_sec{};
    std::optional<double> crossfade_beats{};
    std::optional<nlohmann::json> pitch_edits{};
    std::optional<nlohmann::json> notation{};
    std::optional<std::string> take_id{};
    std::optional<bool> take_active{};
    std::optional<std::string> comp_of{};
    std::optional<double> crossfade_bend{};
    std::optional<std::uint8_t> orch_section{};
};

struct Marker {
    std::string id{};
    double position = 0.0;
    std::string name{};
    std::string type{};
    std::optional<double> end{};  // end of a range marker
    std::optional<std::string> color{};
};

enum class TempoCurve : std::uint8_t {
    Step = 0,    // the point's tempo holds until the next point
    Linear = 1,  // tempo moves linearly in beats to the next point's tempo
};

struct TempoPoint {
    double beat = 0.0;
    double bpm = 0.0;
    TempoCurve curve = TempoCurve::Step;
};

// Transport and recording settings by key ("punch_enabled", "locator_left",
// "time_format", ...), kept in byte order; each entry is also a top-level key
// of the snapshot's state object.
using SessionSettings = std::map<std::string, nlohmann::json>;

// The built-in synth's and the kick voice's parameter blocks, kept in the
// session so that a command can change one value and send the whole block.
// What each value means belongs to the instruments; the session fixes only
// their shape and starting values (see initial_engine_state()).
struct SynthParams {
    std::array<float, 13> values{};
    std::uint16_t word = 0;
    std::uint8_t byte = 0;
};

struct KickParams {
    std::array<float, 20> values{};
    std::uint16_t word = 0;
    std::uint8_t byte = 0;
};

// The engine's copy of the open project. Exactly one per process, behind the
// mutex of SessionState; the real-time render callback never touches it.
// What a track's guitar kind last received by SET_GUITAR_IR and
// SET_GUITAR_NAM, per amp (0: amp A, 1: amp B), as sent; null for none.
// The built objects live only in the audio thread's chain, so a chain
// mounted anew (a new stream, another rate) is given them again, built
// from these at its rate. `version` grows with every change.
struct GuitarCabinetSource {
    std::vector<float> left, right;
    std::uint32_t sr = 0;
};
struct GuitarSources {
    std::array<std::shared_ptr<const GuitarCabinetSource>, 2> cabinet{};
    std::array<std::shared_ptr<const std::string>, 2> model_text{};
    std::shared_ptr<const GuitarBoardPatch> board{};  // the last pedal board sent
    std::uint64_t version = 0;
};

struct EngineState {
    // Transport and audio set-up.
    TransportState transport{};
    std::optional<std::string> audio_device_id{};
    std::optional<std::string> input_device_id{};
    std::optional<std::string> audio_host_id{};
    std::optional<std::string> stream_host_id{};  // host of the open stream
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_size = 0;
    std::uint32_t requested_sample_rate = 0;  // below 8000: no rate requested
    std::uint32_t requested_buffer_size = 0;

    // Arrangement.
    std::vector<Track> tracks{};
    std::vector<Clip> clips{};
    std::vector<Marker> markers{};
    std::uint64_t marker_counter = 0;  // last number used for a generated marker id
    std::vector<TempoPoint> tempo_points{};  // none means one constant tempo

    // Lists held as the front end sent them.
    std::vector<nlohmann::json> chord_events{};
    std::vector<nlohmann::json> scenes{};
    std::vector<nlohmann::json> session_clips{};
    std::vector<nlohmann::json> link_groups{};
    std::vector<nlohmann::json> mixer_snapshots{};
    std::vector<nlohmann::json> audio_regions{};

    // Documents, absent until the front end sets them.
    std::optional<nlohmann::json> automation{};
    std::optional<nlohmann::json> global_mod{};
    std::optional<nlohmann::json> score_layout{};
    std::optional<nlohmann::json> arranger{};
    std::optional<nlohmann::json> signature_map{};
    std::optional<nlohmann::json> transpose_map{};
    std::optional<nlohmann::json> harmonic_doc{};
    std::optional<nlohmann::json> session_slot_stop{};
    std::optional<nlohmann::json> reference_track{};
    std::optional<nlohmann::json> master_fx{};

    // Global and session-view options, absent until set.
    std::optional<std::string> global_scale_id{};
    std::optional<std::int64_t> global_scale_root{};
    std::optional<double> cue_level{};
    std::optional<double> master_fader{};
    std::optional<std::string> session_launch_quantize{};
    std::optional<bool> select_next_scene_on_launch{};
    std::optional<bool> record_on_scene_launch{};
    std::optional<bool> follow_actions_enabled{};
    std::optional<bool> scale_guard_enabled{};
    std::optional<bool> safety_lock_enabled{};

    // Effects.
    FxParams master_fx_params{};
    std::map<std::string, FxParams> track_fx_params{};
    std::map<std::string, nlohmann::json> track_fx{};  // as the front end last sent them
    std::set<std::string> mounted_fx_tracks{};          // whole chain handed to the audio thread
    std::map<std::string, GuitarSources> guitar_sources{};
    // Tracks whose quantum-rhythm engine the audio thread's channel refused:
    // their stored switch counts as off when the next patch decides.
    std::set<std::string> qr_engine_refused{};
    // Tracks whose first quantum-rhythm patch could not mount their chain:
    // the next patch mounts it from the record again.
    std::set<std::string> qr_chain_refused{};

    // Tracks whose instrument plug-in load is in flight.
    std::set<std::string> instrument_loading_tracks{};

    // Instrument parameter blocks.
    SynthParams synth_params{};
    KickParams kick_params{};

    SessionSettings settings{};
};

}  // namespace kv::core
