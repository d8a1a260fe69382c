/*
 * Runs the generic loops that fill a type-erased record from a field table. A payload or nested
 * value is sent by its form to the pairs loop or the elements loop, and both call each field's
 * `read` function on the same record pointer. The first failure ends the read, and fields already
 * read keep their new values, so a record is complete only when the status is a success. The small
 * helpers at the top look up keys and build the length messages.
 */
#include "core/reader/record_schema.hpp"

#include <algorithm>
#include <charconv>

namespace kv::core {
namespace {

void append_count(std::string& out, std::size_t n) {
    // The largest 64-bit count has 20 digits, so the buffer always suffices and the error code can
    // be ignored.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    (void)ec;
    out.append(buf, end);
}

// Decides for the array form only: an optional field without positional default needs its element
// there, yet may be absent from an object.
bool needs_element(Presence p) noexcept {
    return p == Presence::Required || p == Presence::OptionalNoPositionalDefault;
}

// With three fields, the second required, and one element given, `position` is 1: "invalid length
// 1, expected struct X with 3 elements".
std::unexpected<ReadError> too_short(const RecordSchema& schema, std::size_t position) {
    std::string m = "invalid length ";
    append_count(m, position);
    m.append(", expected ");
    append_expectation(m, schema);
    m.append(" with ");
    append_count(m, schema.fields.size());
    m.append(schema.fields.size() == 1 ? " element" : " elements");
    return read_fail(std::move(m));
}

std::unexpected<ReadError> too_long(const RecordSchema& schema, std::size_t given) {
    std::string m = "invalid length ";
    append_count(m, given);
    m.append(", expected ");
    append_count(m, schema.fields.size());
    m.append(schema.fields.size() == 1 ? " element in sequence" : " elements in sequence");
    return read_fail(std::move(m));
}

// Returns the index of the field, or `fields.size()` when no key matches; callers must test for
// that before indexing. A linear search is enough for at most 64 fields.
std::size_t find_field(const RecordSchema& schema, std::string_view key) noexcept {
    const auto fields = schema.fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) return i;
    }
    return fields.size();
}

}  // namespace

void append_expectation(std::string& out, const RecordSchema& schema) {
    out.append(schema.kind == SchemaKind::Variant ? "struct variant EngineAction::" : "struct ");
    out.append(schema.name);
}

std::string expectation(const RecordSchema& schema) {
    std::string s;
    append_expectation(s, schema);
    return s;
}

// True exactly when `required_elements` returns 0.
bool array_form_may_end_early(const RecordSchema& schema) noexcept {
    return std::none_of(schema.fields.begin(), schema.fields.end(),
                        [](const FieldSpec& f) { return needs_element(f.presence); });
}

std::size_t required_elements(const RecordSchema& schema) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        // Keeps the last position that needs an element, not a count of such fields: Required,
        // Defaulted, Required gives 3, since the middle element cannot be left out.
        if (needs_element(schema.fields[i].presence)) n = i + 1;
    }
    return n;
}

namespace detail {

nlohmann::json show_record(const RecordSchema& schema, const void* record) {
    nlohmann::json out = nlohmann::json::object();
    for (const FieldSpec& f : schema.fields) {
        if (f.show != nullptr) out[std::string(f.key)] = f.show(record);
    }
    return out;
}

ReadStatus read_record_pairs(const RecordSchema& schema, void* record, BufferedValue::Members&& pairs) {
    // Bit i stands for field i. The 64-field limit on schemas keeps every shift below the width of
    // the mask.
    std::uint64_t seen = 0;
    for (auto& member : pairs) {
        const std::string_view key = member.key.view();
        const std::size_t i = find_field(schema, key);
        if (i == schema.fields.size()) {
            // Extra members bypass the mask, so a repeated unknown key is no error. Only the value
            // is moved, so `key`, a view into the member's key, stays valid during the call.
            if (schema.extra != nullptr) schema.extra(record, key, std::move(member.value));
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << i;
        // Tested before the value is read, so a second occurrence is refused even if its value is
        // bad, and cannot overwrite the first.
        if ((seen & bit) != 0) return duplicate_field(key);
        seen |= bit;
        if (auto st = schema.fields[i].read(record, std::move(member.value)); !st) return st;
    }
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        const FieldSpec& f = schema.fields[i];
        // Only Required counts here; both optional presences and Defaulted leave the member as it
        // was constructed.
        if (f.presence == Presence::Required && (seen & (std::uint64_t{1} << i)) == 0) return missing_field(f.key);
    }
    return {};
}

ReadStatus read_record_elements(const RecordSchema& schema, void* record, BufferedValue::List&& elements) {
    if (schema.object_only) {
        std::string m = "invalid type: sequence, expected ";
        append_expectation(m, schema);
        return read_fail(std::move(m));
    }
    const std::size_t n = elements.size();
    const std::size_t m = schema.fields.size();
    // The elements that have a field are read before the length is judged, so a bad value among
    // them is reported ahead of a wrong length. Five elements for three fields: three are read,
    // then the length error names 5.
    const std::size_t filled = std::min(n, m);
    for (std::size_t i = 0; i < filled; ++i) {
        if (auto st = schema.fields[i].read(record, std::move(elements[i])); !st) return st;
    }
    // Runs only when elements ran out. Trailing fields that need no element are passed over and
    // keep their initial values.
    for (std::size_t i = n; i < m; ++i) {
        if (needs_element(schema.fields[i].presence)) return too_short(schema, i);
    }
    if (n > m) return too_long(schema, n);
    return {};
}

ReadStatus read_record_payload(const RecordSchema& schema, void* record, CommandPayload&& payload) {
    if (payload.form == CommandPayload::Form::Pairs) return read_record_pairs(schema, record, std::move(payload.pairs));
    return read_record_elements(schema, record, std::move(payload.elements));
}

ReadStatus read_record_value(const RecordSchema& schema, void* record, BufferedValue&& value) {
    switch (value.kind()) {
        case ValueKind::Map: return read_record_pairs(schema, record, std::move(value.as_members()));
        case ValueKind::List: return read_record_elements(schema, record, std::move(value.as_list()));
        default: {
            std::string expected;
            append_expectation(expected, schema);
            // `value` has not been moved from on this path, so the message can still describe it.
            return invalid_type(value, expected);
        }
    }
}

}  // namespace detail
}  // namespace kv::core
