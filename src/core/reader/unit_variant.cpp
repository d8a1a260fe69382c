/*
 * Turns an enumeration written by name into the index of that name in the caller's list. Both
 * accepted shapes, a bare string and a one-key object, go through the same lookup, so an unknown
 * name gives the same text in either. read_named_enum casts the index to the enum.
 */
#include "core/reader/unit_variant.hpp"

#include "core/reader/value_readers.hpp"

namespace kv::core {
namespace {

// Linear search: a name listed twice gives its first index.
ReadResult<std::size_t> variant_named(std::string_view name, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    std::string m = "unknown variant `";
    m.append(name);
    m.append("`, expected ");
    if (names.size() > 2) m.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names read "`a` or `b`", three read "one of `a`, `b`, `c`", and a single name stands
        // alone.
        if (i > 0) m.append(names.size() == 2 ? " or " : ", ");
        m.push_back('`');
        m.append(names[i]);
        m.push_back('`');
    }
    return read_fail(std::move(m));
}

}  // namespace

ReadResult<std::size_t> read_unit_variant(BufferedValue&& value, std::span<const std::string_view> names) {
    if (value.kind() == ValueKind::String) return variant_named(value.as_string(), names);
    if (value.kind() != ValueKind::Map) return invalid_type(value, "string or map");
    auto& members = value.as_members();
    if (members.size() != 1) return read_fail("invalid value: map, expected map with a single key");
    auto i = variant_named(members[0].key.view(), names);
    if (!i) return i;
    const BufferedValue& unit = members[0].value;
    const bool is_unit = unit.is_null() || (unit.kind() == ValueKind::Map && unit.as_members().empty());
    if (!is_unit) return invalid_type(unit, "unit");
    return i;
}

}  // namespace kv::core
