// Effect settings that commands carry as whole records: the quantum-rhythm
// patch of a track's chain ("patch" of SET_TRACK_QRHYTHM) and the pedal
// board of a track's guitar effect ("board" of SET_GUITAR_BOARD). Read from
// an object or from an array in declaration order by the shared record
// rules ("struct QrPatch", "struct GuitarBoardPatch", ...). No ranges are
// checked here: the effect applies its own when the record is used. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

// --- Quantum rhythm -------------------------------------------------------

struct QrLaneState {
    bool enabled = false;
    std::uint32_t length = 0;     // steps in the pattern
    float steps_per_beat = 0.0f;  // lane rate
    std::vector<float> steps;
};

// The optional fields replace the stored ones only when given (none keeps
// what the chain holds).
struct QrPatch {
    bool on = false;
    std::optional<std::uint32_t> seed;
    std::optional<std::vector<float>> params;  // the parameter vector
    std::optional<std::vector<QrLaneState>> lanes;
};

[[nodiscard]] ReadResult<QrPatch> read_qr_patch(BufferedValue&& value);

// --- Guitar pedal board ---------------------------------------------------

struct GuitarInputWire {
    float trim_db = 0.0f;
    bool gate_on = false;
    float gate_threshold_db = -55.0f;
    float gate_release_ms = 120.0f;
};

struct GuitarPedalWire {
    std::string type;  // the pedal kind name, required
    bool on = true;
    std::map<std::string, float> params;  // by parameter name; a repeated name keeps its last value
    std::string uid;                      // the front end's handle of the pedal
};

struct GuitarBoardPatch {
    std::vector<GuitarPedalWire> pre;      // before the amplifier
    std::vector<GuitarPedalWire> fx_loop;  // in the amplifier's effects loop
    std::vector<GuitarPedalWire> post;     // after the amplifier
    GuitarInputWire input{};
    std::uint8_t oversample = 4;  // as requested; the board keeps 1 and 2, else 4
    bool dual = false;            // a copy of the loop for the second amplifier
};

[[nodiscard]] ReadResult<GuitarBoardPatch> read_guitar_board_patch(BufferedValue&& value);

ReadStatus read_value(BufferedValue&& value, QrPatch& out);
ReadStatus read_value(BufferedValue&& value, QrLaneState& out);
ReadStatus read_value(BufferedValue&& value, GuitarBoardPatch& out);
ReadStatus read_value(BufferedValue&& value, GuitarInputWire& out);
ReadStatus read_value(BufferedValue&& value, GuitarPedalWire& out);

[[nodiscard]] nlohmann::json show_value(const QrPatch& v);
[[nodiscard]] nlohmann::json show_value(const QrLaneState& v);
[[nodiscard]] nlohmann::json show_value(const GuitarBoardPatch& v);
[[nodiscard]] nlohmann::json show_value(const GuitarInputWire& v);
[[nodiscard]] nlohmann::json show_value(const GuitarPedalWire& v);

}  // namespace kv::core
