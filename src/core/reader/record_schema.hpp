// Description-driven record reading: a record type is described once by a
// table of fields (key, member, presence) and read by one generic loop from
// an object (members in arrival order) or an array (elements in declaration
// order). The loop owns every rule and error text:
//
//   object form   keys compared byte for byte; unknown keys skipped (or, with
//                 a flattened extra map, collected); a field's key a second
//                 time: "duplicate field `k`" before its value is looked at;
//                 a bad value ends the read; then the first absent required
//                 field in declaration order: "missing field `k`".
//   array form    element i is field i; running out before a field that
//                 needs its element: "invalid length P, expected struct X
//                 with M elements" (P that field's position); elements left
//                 over: "invalid length N, expected M elements in sequence".
//
// Defaults are the record's own member initialisers: a field that is not
// given keeps the value the record was constructed with.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"
#include "core/reader/value_readers.hpp"

namespace kv::core {

enum class Presence : std::uint8_t {
    Required,                     // key must be given; array element must be present
    Optional,                     // absent or null: none; may be left off the array's end
    OptionalNoPositionalDefault,  // as Optional, but its array element must be present (null allowed)
    Defaulted,                    // absent: the member initialiser; may be left off the array's end
};

using FieldReadFn = ReadStatus (*)(void* record, BufferedValue&& value);
// Shows a field's value as JSON, for people debugging a front end.
using FieldShowFn = nlohmann::json (*)(const void* record);
using ExtraFieldFn = void (*)(void* record, std::string_view key, BufferedValue&& value);

struct FieldSpec {
    std::string_view key;
    Presence presence = Presence::Required;
    FieldReadFn read = nullptr;
    FieldShowFn show = nullptr;
};

enum class SchemaKind : std::uint8_t {
    Variant,  // a command kind: "struct variant EngineAction::<name>"
    Struct,   // a nested record: "struct <name>"
};

struct RecordSchema {
    SchemaKind kind = SchemaKind::Struct;
    std::string_view name;
    std::span<const FieldSpec> fields;
    // Flattened extra keys: members whose key names no field go here
    // (object form only; a repeated extra key replaces the earlier value).
    ExtraFieldFn extra = nullptr;
    // Read from the object form only; an array is "invalid type: sequence".
    bool object_only = false;
};

inline constexpr std::size_t max_schema_fields = 64;

// "struct variant EngineAction::X" or "struct X".
void append_expectation(std::string& out, const RecordSchema& schema);
[[nodiscard]] std::string expectation(const RecordSchema& schema);
// Whether the array form can end before every field: false when a field
// needs its element. (The count of such kinds is part of the wire contract.)
[[nodiscard]] bool array_form_may_end_early(const RecordSchema& schema) noexcept;
// Number of leading elements the array form needs.
[[nodiscard]] std::size_t required_elements(const RecordSchema& schema) noexcept;

// The declared fields of a record as a JSON object (extra keys not shown).
[[nodiscard]] nlohmann::json show_record(const RecordSchema& schema, const void* record);

ReadStatus read_record_pairs(const RecordSchema& schema, void* record, BufferedValue::Members&& pairs);
ReadStatus read_record_elements(const RecordSchema& schema, void* record, BufferedValue::List&& elements);
ReadStatus read_record_payload(const RecordSchema& schema, void* record, CommandPayload&& payload);
// A nested record: an object or an array, anything else "invalid type: V,
// expected struct X".
ReadStatus read_record_value(const RecordSchema& schema, void* record, BufferedValue&& value);

namespace detail {
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using owner = C;
    using type = T;
};

template <auto Member>
ReadStatus read_member(void* record, BufferedValue&& value) {
    using Owner = typename member_traits<decltype(Member)>::owner;
    return read_value(std::move(value), static_cast<Owner*>(record)->*Member);
}

template <auto Member, auto Reader>
ReadStatus read_member_with(void* record, BufferedValue&& value) {
    using Owner = typename member_traits<decltype(Member)>::owner;
    return Reader(std::move(value), static_cast<Owner*>(record)->*Member);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// A value as JSON: plain values as themselves, nested records through the
// `show_value` overload of their library (found by argument-dependent
// lookup) when it has one.
template <class T>
nlohmann::json show_any(const T& v) {
    if constexpr (is_optional<T>::value) {
        return v ? show_any(*v) : nlohmann::json(nullptr);
    } else if constexpr (is_vector<T>::value) {
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& e : v) arr.push_back(show_any(e));
        return arr;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, nlohmann::json> || std::is_same_v<T, std::map<std::string, double>>) {
        return nlohmann::json(v);
    } else if constexpr (requires { show_value(v); }) {
        return show_value(v);
    } else {
        // A nested record whose library gives it no JSON view.
        return nlohmann::json("(record)");
    }
}

template <auto Member>
nlohmann::json show_member(const void* record) {
    using Owner = typename member_traits<decltype(Member)>::owner;
    return show_any(static_cast<const Owner*>(record)->*Member);
}

template <auto Member>
void collect_extra(void* record, std::string_view key, BufferedValue&& value) {
    using Owner = typename member_traits<decltype(Member)>::owner;
    (static_cast<Owner*>(record)->*Member).insert_or_assign(std::string(key), to_json_tree(std::move(value)));
}
}  // namespace detail

// A field read by the read_value overload of the member's type.
template <auto Member>
[[nodiscard]] constexpr FieldSpec field(std::string_view key, Presence presence) noexcept {
    return FieldSpec{key, presence, &detail::read_member<Member>, &detail::show_member<Member>};
}
// A field read by a reader of its own, `ReadStatus reader(BufferedValue&&, T&)`
// (a usize index, a named enumeration).
template <auto Member, auto Reader>
[[nodiscard]] constexpr FieldSpec field_with(std::string_view key, Presence presence) noexcept {
    return FieldSpec{key, presence, &detail::read_member_with<Member, Reader>, &detail::show_member<Member>};
}
// The flattened extra-keys map member (a map of text to nlohmann::json).
template <auto Member>
[[nodiscard]] constexpr ExtraFieldFn extra_fields() noexcept {
    return &detail::collect_extra<Member>;
}

// Reads a whole record of type R from a nested value.
template <class R>
ReadStatus read_record(const RecordSchema& schema, BufferedValue&& value, R& out) {
    return read_record_value(schema, &out, std::move(value));
}

}  // namespace kv::core
