// Records of the built-in instruments' trigger and parameter commands and of
// the folder listing. Velocities are fractions, limited to 0..1 by the
// engine, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::server::action {

struct SetSynthWave {
    std::uint8_t osc = 0;  // oscillators 1 and 2 exist
    std::string wave;      // "sine", "square", "saw"; any other name gives saw
};
struct KickTrigger {
    float velocity = 0.0f;
    std::optional<std::string> track_id;
};
struct SetKickParam {
    std::string key;  // a kick voice parameter name; unknown names change nothing
    double value = 0.0;
};
struct DrumTrigger {
    std::uint8_t slot = 0;
    float velocity = 0.0f;
    std::optional<std::string> track_id;
    std::uint8_t note = 60;  // MIDI note number, unchecked
};
// The engine passes exactly 70 values on: the first 70, missing ones 0.
struct SetDrumParams {
    std::uint8_t slot = 0;
    std::vector<float> params;
};
struct ListDir {
    std::optional<std::string> path;  // none or blank: the top level
    std::optional<std::string> request_id;  // echoed in DIR_LIST
};

}  // namespace kv::server::action
