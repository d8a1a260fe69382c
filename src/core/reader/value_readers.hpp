// The value readers shared by every record reader: each consumes one
// BufferedValue and gives the field's value or the exact error text.
//
//   text       a JSON string                    else "invalid type: V, expected a string"
//   bool       true / false                     else "... expected a boolean"
//   u8 … i64   an integer literal in range      a float: invalid type; an integer out of
//                                               range: "invalid value: integer `N`, expected u8"
//   f64, f32   any number (f32 rounds; beyond its range ±inf, below ±0)
//   optional X null gives none, else X
//   list of X  a JSON array                     else "... expected a sequence"
//   raw JSON   anything, as an nlohmann::json tree (objects sorted, last duplicate wins)
//
// `read_value(BufferedValue&&, T&)` is the overload set the schema framework
// calls; a library adds overloads for its own nested records (found by
// argument-dependent lookup on BufferedValue, so they must live in kv::core).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

// Message builders.
[[nodiscard]] std::unexpected<ReadError> invalid_type(const BufferedValue& found, std::string_view expected);
[[nodiscard]] std::unexpected<ReadError> invalid_value(const BufferedValue& found, std::string_view expected);
[[nodiscard]] std::unexpected<ReadError> missing_field(std::string_view key);
[[nodiscard]] std::unexpected<ReadError> duplicate_field(std::string_view key);

// Named scalar readers.
[[nodiscard]] ReadResult<std::string> read_string_value(BufferedValue&& value);
[[nodiscard]] ReadResult<bool> read_bool_value(BufferedValue&& value);
[[nodiscard]] ReadResult<std::uint8_t> read_u8_value(BufferedValue&& value);
[[nodiscard]] ReadResult<std::uint16_t> read_u16_value(BufferedValue&& value);
[[nodiscard]] ReadResult<std::uint32_t> read_u32_value(BufferedValue&& value);
[[nodiscard]] ReadResult<std::uint64_t> read_u64_value(BufferedValue&& value);
// A 64-bit index or count: the same range as u64, expectation "usize".
[[nodiscard]] ReadResult<std::uint64_t> read_usize_value(BufferedValue&& value);
[[nodiscard]] ReadResult<std::int32_t> read_i32_value(BufferedValue&& value);
[[nodiscard]] ReadResult<std::int64_t> read_i64_value(BufferedValue&& value);
[[nodiscard]] ReadResult<double> read_f64_value(BufferedValue&& value);
[[nodiscard]] ReadResult<float> read_f32_value(BufferedValue&& value);

// The raw JSON value tree; never fails.
[[nodiscard]] nlohmann::json to_json_tree(BufferedValue&& value);

// Overloads for the schema framework.
ReadStatus read_value(BufferedValue&& value, std::string& out);
ReadStatus read_value(BufferedValue&& value, bool& out);
ReadStatus read_value(BufferedValue&& value, std::uint8_t& out);
ReadStatus read_value(BufferedValue&& value, std::uint16_t& out);
ReadStatus read_value(BufferedValue&& value, std::uint32_t& out);
ReadStatus read_value(BufferedValue&& value, std::uint64_t& out);  // "u64"
ReadStatus read_value(BufferedValue&& value, std::int32_t& out);
ReadStatus read_value(BufferedValue&& value, std::int64_t& out);
ReadStatus read_value(BufferedValue&& value, double& out);
ReadStatus read_value(BufferedValue&& value, float& out);
ReadStatus read_value(BufferedValue&& value, nlohmann::json& out);
// A map of text to f64: "a map" for a non-object, "f64" for a value.
ReadStatus read_value(BufferedValue&& value, std::map<std::string, double>& out);
// For a field declared as an index or count (usize) rather than a u64.
ReadStatus read_usize_into(BufferedValue&& value, std::uint64_t& out);

// A list reserves at most 1 MiB of elements ahead, however long the array.
template <class T>
[[nodiscard]] constexpr std::size_t list_reservation(std::size_t length) noexcept {
    constexpr std::size_t cap = std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(T));
    return std::min(length, cap);
}

template <class T>
ReadStatus read_value(BufferedValue&& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T item{};
    if (auto st = read_value(std::move(value), item); !st) return st;
    out = std::move(item);
    return {};
}

template <class T>
ReadStatus read_value(BufferedValue&& value, std::vector<T>& out) {
    if (value.kind() != ValueKind::List) return invalid_type(value, "a sequence");
    auto& list = value.as_list();
    out.clear();
    out.reserve(list_reservation<T>(list.size()));
    for (auto& element : list) {
        T item{};
        if (auto st = read_value(std::move(element), item); !st) return st;
        out.push_back(std::move(item));
    }
    return {};
}

// One value of type T by its read_value overload, as a result.
template <class T>
[[nodiscard]] ReadResult<T> read_one(BufferedValue&& value) {
    T out{};
    if (auto st = read_value(std::move(value), out); !st) return std::unexpected(std::move(st.error()));
    return out;
}

// The one list reader: a JSON array whose every element T's reader accepts
// ("invalid type: V, expected a sequence" for anything else).
template <class T>
[[nodiscard]] ReadResult<std::vector<T>> read_list(BufferedValue&& value) {
    return read_one<std::vector<T>>(std::move(value));
}

// A list of raw JSON values.
[[nodiscard]] ReadResult<std::vector<nlohmann::json>> read_json_value_list(BufferedValue&& value);

}  // namespace kv::core
