#include "core/fxparams/eq_state.hpp"

#include <nlohmann/json.hpp>

#include "core/reader/json_tree_helpers.hpp"
#include "core/reader/record_schema.hpp"
#include "core/reader/value_readers.hpp"

namespace kv::core {
namespace {

using enum Presence;

constexpr auto eq_band = record_schema(
    field<&EqBand::enabled>(Defaulted), field<&EqBand::type>(Defaulted), field<&EqBand::freq>(Defaulted),
    field<&EqBand::gain>(Defaulted), field<&EqBand::q>(Defaulted), field<&EqBand::slope>(Defaulted),
    field<&EqBand::dyn>(Defaulted), field<&EqBand::dyn_threshold>(Defaulted, "dynThreshold"),
    field<&EqBand::dyn_range>(Defaulted, "dynRange"), field<&EqBand::dyn_attack>(Defaulted, "dynAttack"),
    field<&EqBand::dyn_release>(Defaulted, "dynRelease"), field<&EqBand::channel>(Defaulted),
    field<&EqBand::apply_to>(Defaulted, "applyTo"), field<&EqBand::solo>(Defaulted));

constexpr auto phase_align_state =
    record_schema(field<&PhaseAlignState::on>(Defaulted), field<&PhaseAlignState::depth>(Defaulted),
                  field<&PhaseAlignState::sensitivity>(Defaulted));

constexpr auto eq_state = record_schema(
    field<&EqState::on>(Defaulted), field<&EqState::bands>(Defaulted),
    field<&EqState::output_gain>(Defaulted, "outputGain"), field<&EqState::output_pan>(Defaulted, "outputPan"),
    field<&EqState::oversample>(Defaulted), field<&EqState::phase_mode>(Defaulted, "phaseMode"),
    field<&EqState::linear_quality>(Defaulted, "linearQuality"), field<&EqState::auto_gain>(Defaulted, "autoGain"),
    field<&EqState::phase_align>(Optional, "phaseAlign"));

}  // namespace

ReadStatus read_value(BufferedValue&& value, EqState& out) { return eq_state.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, EqBand& out) { return eq_band.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, PhaseAlignState& out) {
    return phase_align_state.read(std::move(value), out);
}

ReadResult<EqState> read_eq_state(BufferedValue&& value) { return read_one<EqState>(std::move(value)); }
ReadResult<std::vector<EqBand>> read_eq_band_list(BufferedValue&& value) { return read_list<EqBand>(std::move(value)); }
ReadResult<PhaseAlignState> read_phase_align_state(BufferedValue&& value) {
    return read_one<PhaseAlignState>(std::move(value));
}

nlohmann::json show_value(const EqState& v) { return eq_state.show(v); }
nlohmann::json show_value(const EqBand& v) { return eq_band.show(v); }
nlohmann::json show_value(const PhaseAlignState& v) { return phase_align_state.show(v); }

ReadResult<EqState> read_eq_state(const nlohmann::json& value) {
    EqState state;
    if (auto st = read_value(buffered_view(value), state); !st) return std::unexpected(std::move(st.error()));
    return state;
}

}  // namespace kv::core
