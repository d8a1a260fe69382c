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
//
// A schema is declared once per record, at compile time, and is bound to its
// record type, so it can read nothing else:
//
//   constexpr auto warp_marker = record_schema(
//       field<&WarpMarker::source_sec>(),                  // key "source_sec", required
//       field<&WarpMarker::target_beat>(Defaulted),
//       field<&WarpMarker::curve>(),                       // std::optional: optional
//       field<&Doc::listen_dim>(Defaulted, "listenDim"));  // key written only where it differs
//
// The build fails when a field belongs to another record, two fields share a
// key, a schema has more than 64 fields, or an optional presence is given to
// a member that is not a std::optional.
#pragma once

#include <array>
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
#include "core/reader/type_names.hpp"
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

namespace detail {
// The generic loop over an erased record; reached only through a Schema (or
// a wrapper bound to the record type the same way), never with a bare
// pointer.
[[nodiscard]] nlohmann::json show_record(const RecordSchema& schema, const void* record);
ReadStatus read_record_pairs(const RecordSchema& schema, void* record, BufferedValue::Members&& pairs);
ReadStatus read_record_elements(const RecordSchema& schema, void* record, BufferedValue::List&& elements);
ReadStatus read_record_payload(const RecordSchema& schema, void* record, CommandPayload&& payload);
// A nested record: an object or an array, anything else "invalid type: V,
// expected struct X".
ReadStatus read_record_value(const RecordSchema& schema, void* record, BufferedValue&& value);

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using owner = C;
    using type = T;
};
template <auto Member>
using member_owner_t = typename member_traits<decltype(Member)>::owner;
template <auto Member>
using member_type_t = typename member_traits<decltype(Member)>::type;

template <auto Member>
ReadStatus read_member(void* record, BufferedValue&& value) {
    return read_value(std::move(value), static_cast<member_owner_t<Member>*>(record)->*Member);
}

template <auto Member, auto Reader>
ReadStatus read_member_with(void* record, BufferedValue&& value) {
    return Reader(std::move(value), static_cast<member_owner_t<Member>*>(record)->*Member);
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
    return show_any(static_cast<const member_owner_t<Member>*>(record)->*Member);
}

template <auto Member>
void collect_extra(void* record, std::string_view key, BufferedValue&& value) {
    (static_cast<member_owner_t<Member>*>(record)->*Member)
        .insert_or_assign(std::string(key), to_json_tree(std::move(value)));
}

// Called only while a schema is built at compile time: reaching it stops the
// build, and the compiler's note quotes the message.
inline void schema_error(const char* /*message*/) {}

template <auto Member>
consteval Presence default_presence() {
    return is_optional<member_type_t<Member>>::value ? Presence::Optional : Presence::Required;
}

template <auto Member>
consteval FieldSpec checked_field(Presence presence, std::string_view key, FieldReadFn read) {
    const bool optional_presence = presence == Presence::Optional || presence == Presence::OptionalNoPositionalDefault;
    if (optional_presence && !is_optional<member_type_t<Member>>::value) {
        schema_error("an optional field must be a std::optional member");
    }
    return FieldSpec{key.empty() ? member_name<Member>() : key, presence, read, &show_member<Member>};
}
}  // namespace detail

// One field of record R, as a schema line gives it.
template <class R>
struct Field {
    FieldSpec spec;
};
// The flattened extra-keys map of record R (see RecordSchema::extra).
template <class R>
struct ExtraKeys {
    ExtraFieldFn collect = nullptr;
};

// A field read by the read_value overload of the member's type. The key is
// the member's name unless given; the presence is Optional for a
// std::optional member and Required otherwise unless given. Optional
// presences are refused on members that are not std::optional.
template <auto Member>
[[nodiscard]] consteval Field<detail::member_owner_t<Member>> field(
    Presence presence = detail::default_presence<Member>(), std::string_view key = {}) {
    return {detail::checked_field<Member>(presence, key, &detail::read_member<Member>)};
}
// A field read by a reader of its own, `ReadStatus reader(BufferedValue&&, T&)`
// (a usize index, a named enumeration).
template <auto Member, auto Reader>
[[nodiscard]] consteval Field<detail::member_owner_t<Member>> field_with(
    Presence presence = detail::default_presence<Member>(), std::string_view key = {}) {
    return {detail::checked_field<Member>(presence, key, &detail::read_member_with<Member, Reader>)};
}
// The flattened extra-keys map member (a map of text to nlohmann::json). A
// record with one is read from the object form only.
template <auto Member>
[[nodiscard]] consteval ExtraKeys<detail::member_owner_t<Member>> extra_keys() {
    return {&detail::collect_extra<Member>};
}

// A schema bound to its record type R: it reads and shows only an R. Built at
// compile time by `record_schema` or `named_schema` and kept in a constexpr
// variable (the erased view points into it).
template <class R, std::size_t N>
struct Schema {
    using record_type = R;
    SchemaKind kind = SchemaKind::Struct;
    std::string_view name;
    std::array<FieldSpec, N> fields{};
    ExtraFieldFn extra = nullptr;

    [[nodiscard]] constexpr RecordSchema erased() const noexcept {
        return RecordSchema{kind, name, std::span<const FieldSpec>(fields.data(), N), extra, extra != nullptr};
    }
    // A nested record: an object or an array, anything else "invalid type:
    // V, expected struct X".
    ReadStatus read(BufferedValue&& value, R& out) const {
        return detail::read_record_value(erased(), &out, std::move(value));
    }
    ReadStatus read(CommandPayload&& payload, R& out) const {
        return detail::read_record_payload(erased(), &out, std::move(payload));
    }
    // The declared fields as a JSON object (extra keys not shown).
    [[nodiscard]] nlohmann::json show(const R& record) const { return detail::show_record(erased(), &record); }
};

namespace detail {
template <class P>
struct part_record;
template <class R>
struct part_record<Field<R>> {
    using type = R;
    static constexpr std::size_t fields = 1;
    static constexpr std::size_t extras = 0;
};
template <class R>
struct part_record<ExtraKeys<R>> {
    using type = R;
    static constexpr std::size_t fields = 0;
    static constexpr std::size_t extras = 1;
};

template <class R, std::size_t N>
constexpr void add_part(Schema<R, N>& s, std::size_t& next, const Field<R>& f) {
    s.fields[next++] = f.spec;
}
template <class R, std::size_t N>
constexpr void add_part(Schema<R, N>& s, std::size_t& /*next*/, const ExtraKeys<R>& e) {
    s.extra = e.collect;
}
}  // namespace detail

// The general builder: fields in declaration order (and at most one
// extra-keys map), all of the same record type, at most 64, keys unique.
template <class First, class... Rest>
[[nodiscard]] consteval auto named_schema(SchemaKind kind, std::string_view name, First first, Rest... rest) {
    using R = typename detail::part_record<First>::type;
    static_assert((std::is_same_v<typename detail::part_record<Rest>::type, R> && ...),
                  "every field of a schema must be a member of the schema's record type");
    constexpr std::size_t n = detail::part_record<First>::fields + (detail::part_record<Rest>::fields + ... + 0);
    static_assert(n <= max_schema_fields, "a schema holds at most 64 fields (the duplicate-field mask)");
    static_assert(detail::part_record<First>::extras + (detail::part_record<Rest>::extras + ... + 0) <= 1,
                  "a record has at most one extra-keys map");
    Schema<R, n> s{kind, name, {}, nullptr};
    std::size_t next = 0;
    detail::add_part(s, next, first);
    (detail::add_part(s, next, rest), ...);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (s.fields[i].key == s.fields[j].key) detail::schema_error("two fields of a schema share a key");
        }
    }
    return s;
}

// A nested record's schema: "struct <type name>".
template <class First, class... Rest>
[[nodiscard]] consteval auto record_schema(First first, Rest... rest) {
    using R = typename detail::part_record<First>::type;
    return named_schema(SchemaKind::Struct, type_name<R>(), first, rest...);
}

}  // namespace kv::core
