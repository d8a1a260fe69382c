// Records of the tempo, loop and metronome commands, the bounce, the track
// list and track mixer commands, and the device and output commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/session/record_readers.hpp"

namespace kv::server::action {

struct SetBpm {
    double bpm = 0.0;
};
// Holds a whole list of tempo points where SetBpm holds one number, so it can describe a tempo
// that changes along the song. An empty list is also a possible value.
struct SetTempoMap {
    std::vector<core::TempoPointWire> points;
};
// Both parts start at zero, which is no real time signature, so code that builds this record by
// hand has to set them: 6/8 is numerator 6 and denominator 8.
struct SetTimeSignature {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
};
struct SetMetronome {
    bool enabled = false;
    // A record built without a volume carries 0.7, so it is not silent by default.
    float volume = 0.7F;
    std::optional<std::uint32_t> subdiv;  // none: one click per beat
};
// Both ends are in beats, not seconds. A default-built record runs from 0 to 0, which is an empty
// range.
struct SetLooping {
    bool enabled = false;
    double loop_start_beats = 0.0;
    double loop_end_beats = 0.0;
};
struct BounceTrack {
    std::uint32_t request_id = 0;
    std::string track_id;
    double start_beats = 0.0;
    double end_beats = 0.0;
    bool with_fx = false;
    // Counted in beats like the range above it, so its length in time depends on the tempo: 4
    // beats at 120 bpm last 2 seconds.
    double tail_beats = 0.0;
};

// The optional members keep a value that was not given apart from an empty string; kind and name
// are plain strings and cannot show that difference.
struct AddTrack {
    std::string kind;
    std::string name;
    std::optional<std::string> track_id;  // none: a new id
    std::optional<std::string> input_id;
    std::optional<std::string> output_id;
    std::optional<std::string> channel_mode;
    std::optional<std::string> owner;
};
struct AddReturnTrack {
    std::string name;
    std::optional<std::string> color;
    std::optional<std::string> track_id;
};
struct DuplicateTrack {
    std::string track_id;
    std::optional<std::string> new_track_id;
};
struct RemoveTrack {
    std::string track_id;
};
struct RenameTrack {
    std::string track_id;
    std::string name;
};
struct ReorderTrack {
    std::string track_id;
    // Unsigned, so a negative position such as -1 cannot be expressed.
    std::uint64_t new_index = 0;
};

// Fader and pan values arrive unclamped; `live` marks a drag in progress.
struct SetFader {
    std::string track_id;
    double value = 0.0;
    bool live = false;
};
struct SetMasterFader {
    double value = 0.0;
    bool live = false;
};
struct SetPan {
    std::string track_id;
    double value = 0.0;
    bool live = false;
};
struct SetSolo {
    std::string track_id;
    bool soloed = false;
};
struct SetSoloSafe {
    std::string track_id;
    bool safe = false;
};
struct SetTrackPhaseInvert {
    std::string track_id;
    bool inverted = false;
};
struct SetTrackChannelMode {
    std::string track_id;
    std::string mode;
};
struct ArmTrack {
    std::string track_id;
    bool armed = false;
};
struct SetTrackColor {
    std::string track_id;
    std::string color;
};
struct SetTrackInput {
    std::string track_id;
    std::string input_id;  // empty: no input
};

struct SetAudioDevice {
    std::string device_id;
};
struct SetAudioInputDevice {
    std::string device_id;
};
struct SetAudioHost {
    std::string host_id;
    // A host can be chosen without naming a device, while SetAudioDevice has no such empty state
    // apart from a blank string.
    std::optional<std::string> device_id;
};
struct SetBufferSize {
    std::uint32_t buffer_size = 0;
};
struct SetLookaheadGuard {
    bool enabled = false;
};
struct SetMidiOutput {
    std::string device_id;
    bool enabled = false;
};
struct SetNativeOutput {
    bool enabled = false;
};

}  // namespace kv::server::action
