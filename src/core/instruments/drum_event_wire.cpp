/*
 * Turns buffered JSON values into drum hits and back into JSON for diagnostics. One schema serves
 * both directions for a hit, while an override pair is read by hand because it is a bare
 * two-element list. Every reader takes its value by rvalue and moves parts out of it, so a value
 * can be read once only.
 */
#include "core/instruments/drum_event_wire.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/reader/record_schema.hpp"
#include "core/reader/value_readers.hpp"

namespace kv::core {
namespace {

using enum Presence;

constexpr std::string_view pair_expectation = "a tuple of size 2";

// The positional form of a hit follows this order, so moving a field here changes what an array
// means.
constexpr auto drum_event_wire = record_schema(
    field<&DrumEventWire::beat>(), field<&DrumEventWire::slot>(), field<&DrumEventWire::velocity>(),
    field<&DrumEventWire::overrides>(Defaulted), field<&DrumEventWire::gain>(Defaulted),
    field<&DrumEventWire::dur_secs>(Defaulted), field<&DrumEventWire::note>(Defaulted));

std::unexpected<ReadError> pair_too_short(std::size_t given) {
    return read_fail("invalid length " + std::to_string(given) + ", expected " +
                     std::string(pair_expectation));
}

}  // namespace

ReadStatus read_value(BufferedValue&& value, DrumParamOverride& out) {
    if (value.kind() != ValueKind::List) return invalid_type(value, pair_expectation);
    auto& items = value.as_list();
    // Each element is judged before the length, as for every array form.
    if (items.empty()) return pair_too_short(0);
    // An empty list fails on length, but a one-element list with a bad index reports the index
    // error, not "invalid length 1".
    auto index = read_u16_value(std::move(items[0]));
    if (!index) return std::unexpected(std::move(index.error()));
    if (items.size() < 2) return pair_too_short(1);
    auto v = read_f32_value(std::move(items[1]));
    if (!v) return std::unexpected(std::move(v.error()));
    if (items.size() > 2) {
        return read_fail("invalid length " + std::to_string(items.size()) +
                         ", expected 2 elements in sequence");
    }
    // Written only after both elements have passed, so a failed read leaves `out` as it was.
    out = DrumParamOverride{*index, *v};
    return {};
}

ReadStatus read_value(BufferedValue&& value, DrumEventWire& out) {
    return drum_event_wire.read(std::move(value), out);
}

ReadResult<std::vector<DrumEventWire>> read_drum_event_wire(BufferedValue&& value) {
    return read_list<DrumEventWire>(std::move(value));
}

nlohmann::json show_value(const DrumParamOverride& v) {
    return nlohmann::json::array({v.index, v.value});
}
nlohmann::json show_value(const DrumEventWire& v) { return drum_event_wire.show(v); }

}  // namespace kv::core
