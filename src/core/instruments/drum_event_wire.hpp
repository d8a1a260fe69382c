// One scheduled drum hit as the front end sends it in a drum schedule, and
// its reader. A hit is an object or a positional array (beat, slot and
// velocity needed, the rest defaulted); its parameter overrides are pairs of
// a drum-voice parameter index and the value that replaces it for this hit.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

// A [index, value] pair: the parameter `index` of the slot's synthesized drum
// voice takes `value` for one hit only.
struct DrumParamOverride {
    std::uint16_t index = 0;
    float value = 0.0F;
};

struct DrumEventWire {
    double beat = 0.0;  // position in beats
    std::uint8_t slot = 0;
    float velocity = 0.0F;
    std::vector<DrumParamOverride> overrides;
    float gain = 1.0F;
    float dur_secs = 0.0F;
    std::uint8_t note = 60;
};

// The `events` value of a drum schedule: a JSON array of hits, in the order
// sent, neither sorted nor merged; the first hit that fails ends the read.
[[nodiscard]] ReadResult<std::vector<DrumEventWire>> read_drum_event_wire(BufferedValue&& value);

// One hit, and one override pair, for the schema framework.
ReadStatus read_value(BufferedValue&& value, DrumEventWire& out);
ReadStatus read_value(BufferedValue&& value, DrumParamOverride& out);

// The declared fields as JSON, for diagnostics.
[[nodiscard]] nlohmann::json show_value(const DrumEventWire& v);
[[nodiscard]] nlohmann::json show_value(const DrumParamOverride& v);

}  // namespace kv::core
