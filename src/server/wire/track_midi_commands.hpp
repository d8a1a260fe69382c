// Records of the track instrument, output and MIDI commands: the instrument
// preset or plug-in instrument of a track, where its audio and MIDI go, its
// chord target, its MIDI transpose, velocity and channel, and one
// system-exclusive message out of its MIDI port. Values arrive as sent; the
// dispatcher applies the limits (channel at most 16, scale at least 0) and
// takes an empty output or chord target as none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::server::action {

struct SetTrackInstrumentPreset {
    std::string track_id;
    std::string preset;
    std::optional<std::map<std::string, double>> params;
    std::optional<std::map<std::string, double>> voice;  // replaces the track's voice settings
};
struct SetTrackInstrumentPlugin {
    std::string track_id;
    std::string path;
    std::string plugin_id;
    std::string format;  // "CLAP" or "VST3", checked when the plug-in is loaded
};
struct ClearTrackInstrumentPlugin {
    std::string track_id;
};
struct SetTrackOutput {
    std::string track_id;
    std::optional<std::string> output_id;
};
struct SetTrackMidiOutput {
    std::string track_id;
    std::optional<std::string> output_id;  // a MIDI output port id
};
struct SetTrackMidiOutTracks {
    std::string track_id;
    std::vector<std::string> target_track_ids;
};
// The whole message from 0xF0 to 0xF7 as base64 text, decoded when sent.
struct SendMidiSysex {
    std::string track_id;
    std::string data_b64;
};
struct SetChordTargetTrack {
    std::string track_id;
    std::optional<std::string> target_track_id;
};
struct SetTrackMidiTranspose {
    std::string track_id;
    std::int32_t semitones = 0;
};
struct SetTrackMidiVelocityScale {
    std::string track_id;
    double scale = 0.0;
};
struct SetTrackMidiVelocityOffset {
    std::string track_id;
    double offset = 0.0;
};
struct SetTrackMidiChannel {
    std::string track_id;
    std::uint8_t channel = 0;
};

}  // namespace kv::server::action
