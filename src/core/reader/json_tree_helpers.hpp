// Small operations on raw JSON value trees that the dispatcher and the event
// builders share with the command readers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

// An array of JSON strings, copies of `texts` in order.
[[nodiscard]] nlohmann::json json_array_of_strings(std::span<const std::string> texts);

// An array of numbers, one per f32 value in order; a value that is not
// finite becomes null.
[[nodiscard]] nlohmann::json floats_to_json_array(std::span<const float> values);

// A member value of a JSON object tree as an unsigned 8-bit integer:
// "invalid type: floating point `X`, expected u8" for a float, "invalid value:
// integer `N`, expected u8" out of range, "invalid type: V, expected u8" for
// anything else, and "value is missing" for no value (nullptr).
[[nodiscard]] ReadResult<std::uint8_t> take_u8_map_value(const nlohmann::json* value);

// How a JSON tree value is named in messages, as for buffered values.
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

// A stored JSON tree seen as a buffered value, so record schemas can read
// it; strings and keys are borrowed, so `value` must outlive the result.
// Negative integers stay signed, others unsigned, as the scanner gives them.
[[nodiscard]] BufferedValue buffered_view(const nlohmann::json& value);

}  // namespace kv::core
