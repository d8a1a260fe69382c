// Records of the drum-kit and synth-engine commands: drum slots and the drum
// schedule, synth-engine notes, parameters, parameter documents, expression
// and the breath-controller (wind) input. A `track_id` of none addresses
// every synth-engine instrument. Values arrive without range checks; the
// instruments clamp them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/instruments/drum_event_wire.hpp"

namespace kv::server::action {

struct SetDrumChokeGroup {
    std::uint8_t slot = 0;
    std::uint8_t group = 0;
};
// The sampler patch is kept as JSON until the slot's sample is mounted.
struct SetDrumSample {
    std::uint8_t slot = 0;
    std::optional<std::string> track_id;
    std::optional<nlohmann::json> sampler;
};
struct SetDrumSchedule {
    std::vector<core::DrumEventWire> events;
    std::optional<std::string> track_id;
};

// `channel` must arrive in range but is not passed on to the engine.
struct HyperNoteOn {
    std::uint8_t note = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
    std::optional<std::string> track_id;
};
struct HyperNoteOff {
    std::uint8_t note = 0;
    std::uint8_t channel = 0;
    std::optional<std::string> track_id;
};
struct SetHyperParam {
    std::uint16_t id = 0;
    float value = 0.0F;
    std::optional<std::string> track_id;
};
// Rebuilds a track's synth engine; `hash` names an uploaded sample for the
// oscillator `slot` (none: no sample).
struct SetHyperSample {
    std::string track_id;
    std::uint8_t slot = 0;
    std::optional<std::string> hash;
    std::vector<float> params;
};
struct SetHyperDoc {
    std::string track_id;
    std::optional<std::vector<float>> params;
};
struct SetHyperExpression {
    std::optional<std::string> track_id;
    float pressure = 0.0F;
    float slide = 0.0F;
    float bend = 0.0F;
};
struct SetHyperWindParam {
    std::uint16_t id = 0;
    float value = 0.0F;
    std::optional<std::string> track_id;
};
struct HyperWindCc {
    std::uint8_t cc = 0;
    std::uint8_t value = 0;
    std::optional<std::string> track_id;
};
// The 14-bit bend value in two 7-bit halves (centre 8192).
struct HyperWindBend {
    std::uint8_t msb = 0;
    std::uint8_t lsb = 0;
    std::optional<std::string> track_id;
};
struct HyperWindAftertouch {
    std::uint8_t value = 0;
    std::optional<std::string> track_id;
};

}  // namespace kv::server::action
