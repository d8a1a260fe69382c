// Records of the live note commands, the MIDI ownership switch and the
// live-input routing. The note readers lie on the shortest path from the
// socket to the audio thread; they check nothing beyond the u8 range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/record_readers.hpp"

namespace kv::server::action {

struct MidiNoteOn {
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
    std::optional<std::string> track_id;  // the track whose instrument plays it
    double pitch_offset = 0.0;
    double age_ms = 0.0;  // how long before sending the note was played
};
struct MidiNoteOff {
    std::uint8_t note = 0;
    std::uint8_t channel = 0;
    std::optional<std::string> track_id;
    double age_ms = 0.0;
};
struct SetMidiOwnership {
    bool engine = false;  // the engine itself owns the MIDI input ports
};
// The single-target fields are used only when `targets` is empty and
// `track_id` is not; the JSON values are parsed when the command is applied.
struct SetLiveInput {
    std::vector<core::LiveInputTargetWire> targets;
    std::string track_id;
    std::string port_id;
    std::optional<nlohmann::json> transformer;
    std::optional<nlohmann::json> expression_map;
    bool engine_routes = false;
};

}  // namespace kv::server::action
