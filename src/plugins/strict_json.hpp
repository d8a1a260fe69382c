// Reads the engine's own small JSON files (quarantine list, crash markers)
// with the core scanner (core/reader/json_scanner.hpp) rather than a JSON
// tree parser: a member given twice is noticed instead of silently
// overwritten, so a hand-edited file cannot smuggle in a second value.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.hpp"

namespace kv::plugins {

struct StrictJson {
    nlohmann::json value;
    // When the top level is an array: indices of its elements inside which
    // some object repeats a member.
    std::vector<std::size_t> elements_with_duplicates;
    // A repeated member outside any element of a top-level array.
    bool duplicate_at_top = false;
};

// Parses one JSON document; anything but white space after it is an error.
// The error message is the scanner's, with its line and column; the
// scanner's nesting and value limits apply. Where a member repeats, the
// tree keeps its last value. Any thread; allocates.
[[nodiscard]] kv::core::Result<StrictJson> parse_strict_json(std::string_view text);

}  // namespace kv::plugins
