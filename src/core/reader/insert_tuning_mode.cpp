/*
 * Reads a tuning mode from a plain name or a one-member object, and turns a mode back into its
 * name. Both forms go through mode_named, so they accept the same names and fail with the same
 * message.
 */
#include "core/reader/insert_tuning_mode.hpp"

#include <nlohmann/json.hpp>

#include "core/reader/value_readers.hpp"

namespace kv::core {
namespace {

ReadResult<InsertTuningMode> mode_named(std::string_view name) {
    if (name == "auto") return InsertTuningMode::Auto;
    if (name == "mpe") return InsertTuningMode::Mpe;
    if (name == "off") return InsertTuningMode::Off;
    std::string m = "unknown variant `";
    m.append(name);
    m.append("`, expected one of `auto`, `mpe`, `off`");
    return read_fail(std::move(m));
}

}  // namespace

ReadResult<InsertTuningMode> read_insert_tuning_mode(BufferedValue&& value) {
    if (value.kind() == ValueKind::String) return mode_named(value.as_string());
    if (value.kind() != ValueKind::Map) return invalid_type(value, "string or map");
    auto& members = value.as_members();
    // Duplicate keys are kept as separate members, so an object that names "mpe" twice is refused
    // here.
    if (members.size() != 1) return read_fail("invalid value: map, expected map with a single key");
    auto mode = mode_named(members[0].key.view());
    if (!mode) return mode;
    const BufferedValue& unit = members[0].value;
    // Both null and {} count as no content; an empty array does not and is refused.
    const bool is_unit = unit.is_null() || (unit.kind() == ValueKind::Map && unit.as_members().empty());
    if (!is_unit) return invalid_type(unit, "unit");
    return mode;
}

ReadStatus read_value(BufferedValue&& value, InsertTuningMode& out) {
    auto mode = read_insert_tuning_mode(std::move(value));
    if (!mode) return std::unexpected(std::move(mode.error()));
    // Reached only on success, so a failed read leaves out as it was.
    out = *mode;
    return {};
}

nlohmann::json show_value(InsertTuningMode mode) {
    switch (mode) {
        case InsertTuningMode::Auto: return "auto";
        case InsertTuningMode::Mpe: return "mpe";
        case InsertTuningMode::Off: return "off";
    }
    // Only a value outside the enumerators, such as one made by a cast, gets here.
    return nullptr;
}

}  // namespace kv::core
