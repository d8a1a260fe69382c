/*
 * Reads an equaliser state out of a stored JSON tree in two steps: the tree is first turned,
 * recursively, into the buffered form the record readers take, then the constant field tables fill
 * the state from it. Bands and phase alignment are nested records with tables and read overloads
 * of their own. The buffered form points into the tree for its texts, so the tree must stay
 * unchanged during the read.
 */
#include "core/fxparams/eq_state.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/reader/record_schema.hpp"

namespace kv::core {
namespace {

constexpr auto kPhaseAlignSchema = record_schema(field<&PhaseAlignState::on>(Presence::Defaulted),
                                                 field<&PhaseAlignState::depth>(Presence::Defaulted),
                                                 field<&PhaseAlignState::sensitivity>(Presence::Defaulted));

// A second argument gives the key where it differs from the member name: dyn_threshold is read
// from "dynThreshold", while freq needs none.
constexpr auto kEqBandSchema = record_schema(
    field<&EqBand::enabled>(Presence::Defaulted), field<&EqBand::type>(Presence::Defaulted),
    field<&EqBand::freq>(Presence::Defaulted), field<&EqBand::gain>(Presence::Defaulted),
    field<&EqBand::q>(Presence::Defaulted), field<&EqBand::slope>(Presence::Defaulted),
    field<&EqBand::dyn>(Presence::Defaulted), field<&EqBand::dyn_threshold>(Presence::Defaulted, "dynThreshold"),
    field<&EqBand::dyn_range>(Presence::Defaulted, "dynRange"),
    field<&EqBand::dyn_attack>(Presence::Defaulted, "dynAttack"),
    field<&EqBand::dyn_release>(Presence::Defaulted, "dynRelease"), field<&EqBand::channel>(Presence::Defaulted),
    field<&EqBand::apply_to>(Presence::Defaulted, "applyTo"), field<&EqBand::solo>(Presence::Defaulted));

// phase_align is the one field marked Optional instead of Defaulted.
constexpr auto kEqStateSchema = record_schema(
    field<&EqState::on>(Presence::Defaulted), field<&EqState::bands>(Presence::Defaulted),
    field<&EqState::output_gain>(Presence::Defaulted, "outputGain"),
    field<&EqState::output_pan>(Presence::Defaulted, "outputPan"), field<&EqState::oversample>(Presence::Defaulted),
    field<&EqState::phase_mode>(Presence::Defaulted, "phaseMode"),
    field<&EqState::linear_quality>(Presence::Defaulted, "linearQuality"),
    field<&EqState::auto_gain>(Presence::Defaulted, "autoGain"),
    field<&EqState::phase_align>(Presence::Optional, "phaseAlign"));

// The stored tree as the readers see a scanned value: texts borrowed from
// the tree (which outlives the read), non-negative integers apart from
// negative ones, floats apart from both.
BufferedValue buffered_view(const nlohmann::json& j) {
    using Storage = BufferedValue::Storage;
    switch (j.type()) {
        case nlohmann::json::value_t::boolean: return BufferedValue(Storage(j.get<bool>()));
        case nlohmann::json::value_t::number_unsigned: return BufferedValue(Storage(j.get<std::uint64_t>()));
        // A tree built in code from a signed 5 holds number_integer, while a parsed 5 holds
        // number_unsigned; both must leave here as unsigned 5. Zero goes the same way, and -3
        // stays signed.
        case nlohmann::json::value_t::number_integer: {
            const auto i = j.get<std::int64_t>();
            if (i >= 0) return BufferedValue(Storage(static_cast<std::uint64_t>(i)));
            return BufferedValue(Storage(i));
        }
        case nlohmann::json::value_t::number_float: return BufferedValue(Storage(j.get<double>()));
        case nlohmann::json::value_t::string:
            // get_ref yields the tree's own string; a get<std::string>() here would make a
            // temporary and leave the borrowed text dangling.
            return BufferedValue(Storage(BufferedString::borrowed(j.get_ref<const std::string&>())));
        case nlohmann::json::value_t::array: {
            BufferedValue::List list;
            list.reserve(j.size());
            for (const auto& e : j) list.push_back(buffered_view(e));
            return BufferedValue(Storage(std::move(list)));
        }
        case nlohmann::json::value_t::object: {
            BufferedValue::Members members;
            members.reserve(j.size());
            // Iterators are used because the key is needed too; for an object, key() refers to the
            // string stored in the tree, so it outlives the iterator.
            for (auto it = j.begin(); it != j.end(); ++it) {
                members.push_back(BufferedMember{BufferedString::borrowed(it.key()), buffered_view(it.value())});
            }
            return BufferedValue(Storage(std::move(members)));
        }
        // Null ends up here, as do binary and discarded values.
        default: return BufferedValue();
    }
}

}  // namespace

ReadStatus read_value(BufferedValue&& value, PhaseAlignState& out) { return kPhaseAlignSchema.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, EqBand& out) { return kEqBandSchema.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, EqState& out) { return kEqStateSchema.read(std::move(value), out); }

// On failure the partly filled state is dropped and only the error is returned, so a caller never
// sees half a record.
ReadResult<EqState> read_eq_state(const nlohmann::json& value) {
    EqState state;
    if (auto st = read_value(buffered_view(value), state); !st) return std::unexpected(std::move(st.error()));
    return state;
}

}  // namespace kv::core
