// Records of the clip placement, take and clip content commands. Positions
// and lengths on the timeline are in beats, fades in seconds, crossfades in
// beats, gain a linear factor. Notes and controller events are the session
// model's own records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/records.hpp"

namespace kv::server::action {

// Every field after `name` is none when not given; the dispatcher applies
// the clip defaults.
struct AddClip {
    std::string track_id;
    double start_beats = 0.0;
    double length_beats = 0.0;
    std::string name;
    std::optional<std::vector<core::MidiNote>> midi_notes;
    std::optional<std::string> clip_id;
    std::optional<std::string> asset_hash;
    std::optional<std::string> kind;
    std::optional<std::string> color;
    std::optional<double> gain;
    std::optional<double> fade_in;
    std::optional<double> fade_out;
    std::optional<double> fade_in_bend;
    std::optional<double> fade_out_bend;
    std::optional<nlohmann::json> gain_envelope;
    std::optional<nlohmann::json> sequencer_config;
    std::optional<double> source_offset;
    std::optional<double> source_offset_sec;
    std::optional<double> clip_duration_sec;
    std::optional<double> crossfade_beats;
};

struct RemoveClip {
    std::string clip_id;
};
struct MoveClip {
    std::string clip_id;
    double new_start_beats = 0.0;
    std::optional<std::string> new_track_id;  // none: stays on its track
};
struct ResizeClip {
    std::string clip_id;
    double new_length_beats = 0.0;
};
struct RenameClip {
    std::string clip_id;
    std::string name;
};
struct SetClipMute {
    std::string clip_id;
    bool muted = false;
};
struct SetClipColor {
    std::string clip_id;
    std::string color;  // empty clears
};
struct TrimClipLeft {
    std::string clip_id;
    double new_start_beats = 0.0;
};
struct SlipClip {
    std::string clip_id;
    double source_offset = 0.0;
};
struct SetClipAsset {
    std::string clip_id;
    std::string asset_hash;
    std::optional<double> length_secs;
    std::optional<double> source_offset_sec;
};
struct RelinkClipAsset {
    std::optional<std::string> clip_id;  // none: every clip using from_hash
    std::string from_hash;
    std::string to_hash;
};
struct GroupClipsAsTakes {
    std::vector<std::string> clip_ids;
    std::string take_id;
};
struct SetActiveTake {
    std::string take_id;
    std::string clip_id;
};

struct SetClipMidiNotes {
    std::string clip_id;
    std::vector<core::MidiNote> notes;
};
struct SetClipMidiCc {
    std::string clip_id;
    std::vector<core::MidiCcEvent> cc_events;
};
struct SetClipGain {
    std::string clip_id;
    double gain = 0.0;
};
struct SetClipFade {
    std::string clip_id;
    double fade_in = 0.0;
    double fade_out = 0.0;
    std::optional<double> fade_in_bend;
    std::optional<double> fade_out_bend;
};
struct SetCrossfade {
    std::string clip_id;
    double crossfade_beats = 0.0;
    std::optional<double> crossfade_bend;
};
struct SetClipGainEnvelope {
    std::string clip_id;
    nlohmann::json gain_envelope;
};
struct SetClipFx {
    std::string clip_id;
    nlohmann::json clip_fx;
};
struct SetPitchEdits {
    std::string clip_id;
    nlohmann::json pitch_edits;
};
struct SetClipNotation {
    std::string clip_id;
    nlohmann::json notation;
};
struct SetSequencerConfig {
    std::string clip_id;
    nlohmann::json config;
};
struct SetSequencerStep {
    std::string clip_id;
    std::string row_id;
    std::uint64_t step = 0;
    nlohmann::json patch;
};
struct SetSequencerRow {
    std::string clip_id;
    std::string row_id;
    nlohmann::json patch;
};

}  // namespace kv::server::action
