/*
 * Ties each effect record to one constant field table and uses that table both to read the record
 * from a buffered value and to show it as JSON, so a key changed in a table changes in both
 * directions. The lane, input and pedal records have read and show overloads of their own beside
 * the two patches that contain them.
 */
#include "core/fxparams/effect_patches.hpp"

#include "core/reader/record_schema.hpp"
#include "core/reader/value_readers.hpp"

namespace kv::core {
namespace {

using enum Presence;

// Field order matters, since a record may also arrive as an array: [true, 16, 4.0, []] sets
// enabled, length 16, steps_per_beat 4 and no steps.
constexpr auto qr_lane_state =
    record_schema(field<&QrLaneState::enabled>(Defaulted), field<&QrLaneState::length>(Defaulted),
                  field<&QrLaneState::steps_per_beat>(Defaulted, "stepsPerBeat"), field<&QrLaneState::steps>(Defaulted));
// The last three members are std::optional, so an empty list of lanes stays distinct from no list
// at all.
constexpr auto qr_patch = record_schema(field<&QrPatch::on>(Defaulted), field<&QrPatch::seed>(),
                                        field<&QrPatch::params>(), field<&QrPatch::lanes>());

constexpr auto guitar_input_wire = record_schema(
    field<&GuitarInputWire::trim_db>(Defaulted, "trimDb"), field<&GuitarInputWire::gate_on>(Defaulted, "gateOn"),
    field<&GuitarInputWire::gate_threshold_db>(Defaulted, "gateThresholdDb"),
    field<&GuitarInputWire::gate_release_ms>(Defaulted, "gateReleaseMs"));
// The type alone is not marked Defaulted, because a pedal cannot be chosen without it.
constexpr auto guitar_pedal_wire =
    record_schema(field<&GuitarPedalWire::type>(), field<&GuitarPedalWire::on>(Defaulted),
                  field<&GuitarPedalWire::params>(Defaulted), field<&GuitarPedalWire::uid>(Defaulted));
constexpr auto guitar_board_patch = record_schema(
    field<&GuitarBoardPatch::pre>(Defaulted), field<&GuitarBoardPatch::fx_loop>(Defaulted, "fxLoop"),
    field<&GuitarBoardPatch::post>(Defaulted), field<&GuitarBoardPatch::input>(Defaulted),
    field<&GuitarBoardPatch::oversample>(Defaulted), field<&GuitarBoardPatch::dual>(Defaulted));

}  // namespace

// Reading consumes the buffered value, so callers must not use it again afterwards.
ReadStatus read_value(BufferedValue&& value, QrPatch& out) { return qr_patch.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, QrLaneState& out) { return qr_lane_state.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, GuitarBoardPatch& out) {
    return guitar_board_patch.read(std::move(value), out);
}
ReadStatus read_value(BufferedValue&& value, GuitarInputWire& out) {
    return guitar_input_wire.read(std::move(value), out);
}
ReadStatus read_value(BufferedValue&& value, GuitarPedalWire& out) {
    return guitar_pedal_wire.read(std::move(value), out);
}

ReadResult<QrPatch> read_qr_patch(BufferedValue&& value) { return read_one<QrPatch>(std::move(value)); }
ReadResult<GuitarBoardPatch> read_guitar_board_patch(BufferedValue&& value) {
    return read_one<GuitarBoardPatch>(std::move(value));
}

nlohmann::json show_value(const QrPatch& v) { return qr_patch.show(v); }
nlohmann::json show_value(const QrLaneState& v) { return qr_lane_state.show(v); }
nlohmann::json show_value(const GuitarBoardPatch& v) { return guitar_board_patch.show(v); }
nlohmann::json show_value(const GuitarInputWire& v) { return guitar_input_wire.show(v); }
nlohmann::json show_value(const GuitarPedalWire& v) { return guitar_pedal_wire.show(v); }

}  // namespace kv::core
