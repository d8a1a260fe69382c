// Records of the orchestra-instrument commands of a track, the insert tuning
// mode, the MTS-ESP tuning master, the requested sample rate and the plug-in
// quarantine list. (The output and input device choices are read with the
// other device commands, session_commands.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/reader/insert_tuning_mode.hpp"

namespace kv::server::action {

// A new orchestra instrument with the given numbers of sections and voices;
// `sections` none takes the instrument away.
struct SetOrchDoc {
    std::string track_id;
    std::optional<std::uint8_t> sections;
    std::optional<std::uint16_t> voices;
};
struct SetOrchSection {
    std::string track_id;
    std::uint8_t section = 0;
    std::vector<float> params;
};
struct SetOrchParam {
    std::string track_id;
    std::uint8_t section = 0;
    std::uint16_t id = 0;
    float value = 0.0F;
};
// Placement, gain, voice limits, board and instrument of one section; gain
// and standing default to 1.
struct SetOrchSeat {
    std::string track_id;
    std::uint8_t section = 0;
    float azimuth = 0.0F;
    float distance = 0.0F;
    float gain = 1.0F;
    std::uint8_t standing = 1;
    std::uint8_t poly = 0;
    std::uint8_t lead_voices = 0;
    std::uint8_t board = 0;
    std::uint8_t instrument = 0;
};
struct SetOrchExpression {
    std::string track_id;
    std::uint8_t section = 0;
    float pressure = 0.0F;
    float slide = 0.0F;
    float bend = 0.0F;
};
struct OrchNoteOn {
    std::string track_id;
    std::uint8_t section = 0;
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
};
struct OrchNoteOff {
    std::string track_id;
    std::uint8_t section = 0;
    std::uint8_t note = 0;
};

struct SetInsertTuningMode {
    std::string track_id;
    core::InsertTuningMode mode = core::InsertTuningMode::Auto;
};
struct MtsSetEnabled {
    bool enabled = false;
};
// Cents offset per MIDI note number (entry n for note n), any length.
struct MtsPublish {
    std::vector<double> cents;
    std::optional<std::string> scale_name;
};

struct SetSampleRate {
    std::uint32_t sample_rate = 0;
};
// none: every entry of the quarantine list is removed.
struct ClearPluginQuarantine {
    std::optional<std::string> path;
};

}  // namespace kv::server::action
