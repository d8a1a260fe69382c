// The EQ settings of one effect chain as the front end sends them ("eq" of
// SET_EQ_STATE and of an effect-settings object): bands, output stage,
// oversampling, phase mode and the optional phase alignment. Every key may
// be left out and takes the default below; null is refused except for
// "phaseAlign" (none). Texts are kept as sent; the EQ preparation gives
// unknown words their fallback meaning. Read from an object or from an
// array in declaration order ("struct EqState", "struct EqBand",
// "struct PhaseAlignState"). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

struct EqBand {
    bool enabled = true;
    std::string type = "bell";
    float freq = 1000.0f;  // Hz
    float gain = 0.0f;     // dB
    float q = 1.0f;
    float slope = 12.0f;  // dB per octave
    std::string dyn = "off";
    float dyn_threshold = -24.0f;  // dB
    float dyn_range = 0.0f;        // dB
    float dyn_attack = 20.0f;
    float dyn_release = 120.0f;
    std::string channel = "stereo";
    std::string apply_to = "both";
    bool solo = false;
};

struct PhaseAlignState {
    bool on = false;
    float depth = 0.0f;
    float sensitivity = 0.5f;
};

struct EqState {
    bool on = false;
    std::vector<EqBand> bands;  // every band kept; the EQ uses the first 24
    float output_gain = 0.0f;   // dB
    float output_pan = 0.0f;
    std::uint8_t oversample = 1;
    std::string phase_mode = "minimum";
    std::uint8_t linear_quality = 1;
    bool auto_gain = false;
    std::optional<PhaseAlignState> phase_align;  // none: absent, unlike present and off
};

[[nodiscard]] ReadResult<EqState> read_eq_state(BufferedValue&& value);
// The same from a stored JSON tree (an effect chain's "eq" object). Any
// thread; allocates.
[[nodiscard]] ReadResult<EqState> read_eq_state(const nlohmann::json& value);
[[nodiscard]] ReadResult<std::vector<EqBand>> read_eq_band_list(BufferedValue&& value);
[[nodiscard]] ReadResult<PhaseAlignState> read_phase_align_state(BufferedValue&& value);

ReadStatus read_value(BufferedValue&& value, EqState& out);
ReadStatus read_value(BufferedValue&& value, EqBand& out);
ReadStatus read_value(BufferedValue&& value, PhaseAlignState& out);

[[nodiscard]] nlohmann::json show_value(const EqState& v);
[[nodiscard]] nlohmann::json show_value(const EqBand& v);
[[nodiscard]] nlohmann::json show_value(const PhaseAlignState& v);

}  // namespace kv::core
