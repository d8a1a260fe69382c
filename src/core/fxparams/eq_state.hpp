// The EQ state an effect chain may carry beside its "eq.*" parameters: the
// band list and output settings of the parametric equaliser as the front end
// stores them, read from JSON objects or positional arrays. Reading is all or
// nothing; a failure names the expected shape ("struct EqState", "struct
// EqBand", "struct PhaseAlignState") or scalar ("f32", "u8").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

struct PhaseAlignState {
    bool on = false;
    float depth = 0.0F;
    float sensitivity = 0.5F;
};

struct EqBand {
    bool enabled = true;
    std::string type = "bell";
    float freq = 1000.0F;
    float gain = 0.0F;
    float q = 1.0F;
    float slope = 12.0F;
    std::string dyn = "off";
    float dyn_threshold = -24.0F;
    float dyn_range = 0.0F;
    float dyn_attack = 20.0F;
    float dyn_release = 120.0F;
    std::string channel = "stereo";
    std::string apply_to = "both";
    bool solo = false;
};

struct EqState {
    bool on = false;
    std::vector<EqBand> bands;
    float output_gain = 0.0F;
    float output_pan = 0.0F;
    std::uint8_t oversample = 1;
    std::string phase_mode = "minimum";
    std::uint8_t linear_quality = 1;
    bool auto_gain = false;
    std::optional<PhaseAlignState> phase_align;  // absent or null: none
};

// Schema readers (object or positional array), for command readers too.
ReadStatus read_value(BufferedValue&& value, PhaseAlignState& out);
ReadStatus read_value(BufferedValue&& value, EqBand& out);
ReadStatus read_value(BufferedValue&& value, EqState& out);

// An EQ state from a stored JSON tree. Any thread; allocates.
[[nodiscard]] ReadResult<EqState> read_eq_state(const nlohmann::json& value);

}  // namespace kv::core
