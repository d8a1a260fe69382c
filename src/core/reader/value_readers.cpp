/*
 * Converts one buffered value into a scalar, a string, a map or a JSON tree, or into an error
 * text. The named scalar readers check the value's kind and return a result; their read_value
 * overloads pass that result through store into the caller's variable. The integer readers share
 * one range-checked template. Lists go through the templates in the header, which pick the
 * read_value overload by element type.
 */
#include "core/reader/value_readers.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/util/convert.hpp"

namespace kv::core {

// For a value of the wrong kind. invalid_value has the same layout but is for a value of the right
// kind that lies outside the target's range.
std::unexpected<ReadError> invalid_type(const BufferedValue& found, std::string_view expected) {
    std::string m = "invalid type: ";
    append_value_description(m, found);
    m.append(", expected ");
    m.append(expected);
    return read_fail(std::move(m));
}

std::unexpected<ReadError> invalid_value(const BufferedValue& found, std::string_view expected) {
    std::string m = "invalid value: ";
    append_value_description(m, found);
    m.append(", expected ");
    m.append(expected);
    return read_fail(std::move(m));
}

std::unexpected<ReadError> missing_field(std::string_view key) {
    std::string m = "missing field `";
    m.append(key);
    m.push_back('`');
    return read_fail(std::move(m));
}

std::unexpected<ReadError> duplicate_field(std::string_view key) {
    std::string m = "duplicate field `";
    m.append(key);
    m.push_back('`');
    return read_fail(std::move(m));
}

namespace {

// An integer literal within [lo, hi] of the target type; floats and every
// other kind are the wrong type, integers outside the range a wrong value.
template <class I>
ReadResult<I> read_integer(const BufferedValue& v, std::string_view expected) {
    // The parsed kind decides which bound matters: UInt is tested against the maximum only, Int
    // against the minimum only. This relies on a number above I's maximum arriving as UInt, not as
    // Int.
    switch (v.kind()) {
        case ValueKind::UInt: {
            const std::uint64_t u = v.as_uint();
            // Compared in 64 bits before narrowing, so 300 read as u8 is refused instead of
            // wrapping to 44.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
            return invalid_value(v, expected);
        }
        case ValueKind::Int: {
            const std::int64_t i = v.as_int();
            if constexpr (std::numeric_limits<I>::is_signed) {
                if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(i);
            }
            return invalid_value(v, expected);
        }
        default: return invalid_type(v, expected);
    }
}

// Writes `out` only on success, so after a failed read the caller's variable still holds its
// earlier value or default.
template <class T>
ReadStatus store(ReadResult<T>&& r, T& out) {
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

}  // namespace

ReadResult<std::string> read_string_value(BufferedValue&& value) {
    if (value.kind() != ValueKind::String) return invalid_type(value, "a string");
    // Builds an owned string, so the result does not depend on the life of the consumed value.
    return std::string(value.as_string());
}

// Nothing is coerced: 0, 1 and the string "true" are all refused as the wrong type.
ReadResult<bool> read_bool_value(BufferedValue&& value) {
    if (value.kind() != ValueKind::Bool) return invalid_type(value, "a boolean");
    return value.as_bool();
}

ReadResult<std::uint8_t> read_u8_value(BufferedValue&& value) { return read_integer<std::uint8_t>(value, "u8"); }
ReadResult<std::uint16_t> read_u16_value(BufferedValue&& value) {
    return read_integer<std::uint16_t>(value, "u16");
}
ReadResult<std::uint32_t> read_u32_value(BufferedValue&& value) {
    return read_integer<std::uint32_t>(value, "u32");
}
ReadResult<std::uint64_t> read_u64_value(BufferedValue&& value) {
    return read_integer<std::uint64_t>(value, "u64");
}
ReadResult<std::uint64_t> read_usize_value(BufferedValue&& value) {
    return read_integer<std::uint64_t>(value, "usize");
}
ReadResult<std::int32_t> read_i32_value(BufferedValue&& value) { return read_integer<std::int32_t>(value, "i32"); }
ReadResult<std::int64_t> read_i64_value(BufferedValue&& value) { return read_integer<std::int64_t>(value, "i64"); }

ReadResult<double> read_f64_value(BufferedValue&& value) {
    switch (value.kind()) {
        // Integers beyond 2^53 may round, as a double has 53 significant bits: 9007199254740993
        // gives 9007199254740992.
        case ValueKind::UInt: return static_cast<double>(value.as_uint());
        case ValueKind::Int: return static_cast<double>(value.as_int());
        case ValueKind::Float: return value.as_float();
        default: return invalid_type(value, "f64");
    }
}

ReadResult<float> read_f32_value(BufferedValue&& value) {
    switch (value.kind()) {
        // Integers round straight to the nearest f32 (16777217 gives 16777216).
        case ValueKind::UInt: return static_cast<float>(value.as_uint());
        case ValueKind::Int: return static_cast<float>(value.as_int());
        // In C++ a plain cast of a double beyond float's range is undefined, so this case goes
        // through to_f32. The integer cases cannot meet that: even 2^64 is far below the largest
        // float.
        case ValueKind::Float: return to_f32(value.as_float());
        default: return invalid_type(value, "f32");
    }
}

// Recurses once per nesting level, so stack use follows the depth of the input. Containers are
// emptied while they are walked, so the buffered value must not be read again afterwards.
nlohmann::json to_json_tree(BufferedValue&& value) {
    switch (value.kind()) {
        case ValueKind::Null: return nullptr;
        case ValueKind::Bool: return value.as_bool();
        case ValueKind::UInt: return value.as_uint();
        case ValueKind::Int: return value.as_int();
        case ValueKind::Float: return value.as_float();
        case ValueKind::String: return std::string(value.as_string());
        case ValueKind::List: {
            auto& list = value.as_list();
            nlohmann::json arr = nlohmann::json::array();
            // nlohmann::json has no reserve of its own, so the vector underneath is reached
            // through get_ref. The value must already be an array, since get_ref throws on a type
            // mismatch.
            arr.get_ref<nlohmann::json::array_t&>().reserve(list.size());
            for (auto& e : list) {
                arr.get_ref<nlohmann::json::array_t&>().push_back(to_json_tree(std::move(e)));
                e = BufferedValue();  // free the buffered form as the tree grows
            }
            return arr;
        }
        case ValueKind::Map: {
            nlohmann::json obj = nlohmann::json::object();
            auto& map = obj.get_ref<nlohmann::json::object_t&>();
            for (auto& m : value.as_members()) {
                // A key given twice keeps its last value.
                map.insert_or_assign(std::string(m.key.view()), to_json_tree(std::move(m.value)));
                // As for list elements, the buffered member is dropped once converted, so the two
                // forms are not both held in full.
                m.value = BufferedValue();
            }
            return obj;
        }
    }
    // Each case above returns, so only a kind the switch does not name gets here, and it becomes
    // null.
    return nullptr;
}

ReadStatus read_value(BufferedValue&& value, std::string& out) { return store(read_string_value(std::move(value)), out); }
ReadStatus read_value(BufferedValue&& value, bool& out) { return store(read_bool_value(std::move(value)), out); }
ReadStatus read_value(BufferedValue&& value, std::uint8_t& out) { return store(read_u8_value(std::move(value)), out); }
ReadStatus read_value(BufferedValue&& value, std::uint16_t& out) {
    return store(read_u16_value(std::move(value)), out);
}
ReadStatus read_value(BufferedValue&& value, std::uint32_t& out) {
    return store(read_u32_value(std::move(value)), out);
}
ReadStatus read_value(BufferedValue&& value, std::uint64_t& out) {
    return store(read_u64_value(std::move(value)), out);
}
// Has its own name because usize and u64 are both std::uint64_t here and could not be told apart
// as overloads. Only the expectation in the error text differs.
ReadStatus read_usize_into(BufferedValue&& value, std::uint64_t& out) {
    return store(read_usize_value(std::move(value)), out);
}
ReadStatus read_value(BufferedValue&& value, std::int32_t& out) { return store(read_i32_value(std::move(value)), out); }
ReadStatus read_value(BufferedValue&& value, std::int64_t& out) { return store(read_i64_value(std::move(value)), out); }
ReadStatus read_value(BufferedValue&& value, double& out) { return store(read_f64_value(std::move(value)), out); }
ReadStatus read_value(BufferedValue&& value, float& out) { return store(read_f32_value(std::move(value)), out); }

ReadStatus read_value(BufferedValue&& value, nlohmann::json& out) {
    // Null is a value like the others here: it is stored as JSON null and not refused.
    out = to_json_tree(std::move(value));
    return {};
}

ReadStatus read_value(BufferedValue&& value, std::map<std::string, double>& out) {
    if (value.kind() != ValueKind::Map) return invalid_type(value, "a map");
    // Tested before the clear, so a value that is not a map leaves `out` as it was.
    out.clear();
    for (auto& m : value.as_members()) {
        auto v = read_f64_value(std::move(m.value));
        // Stops at the first bad value and keeps the entries already read: {"a":1,"b":"x"} leaves
        // a = 1 in `out` and returns the error for b.
        if (!v) return std::unexpected(std::move(v.error()));
        // A repeated key keeps its last value, as in to_json_tree.
        out.insert_or_assign(std::string(m.key.view()), *v);
    }
    return {};
}

// Instantiates the list template here, where the full nlohmann/json.hpp is included; the header
// has only the forward declaration.
ReadResult<std::vector<nlohmann::json>> read_json_value_list(BufferedValue&& value) {
    return read_list<nlohmann::json>(std::move(value));
}

}  // namespace kv::core
