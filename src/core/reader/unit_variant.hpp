// The reader of an enumeration written by name: a JSON string equal to one of
// the names, or an object whose single key is one of them with null or {} as
// its value. Refusals: "unknown variant `x`, expected `a` or `b`" (one of
// `a`, `b`, `c` for three or more names); "invalid value: map, expected map
// with a single key"; "invalid type: V, expected unit"; "invalid type: V,
// expected string or map". A wrong name is reported before a wrong value.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

// The position of the name in `names`.
[[nodiscard]] ReadResult<std::size_t> read_unit_variant(BufferedValue&& value, std::span<const std::string_view> names);

// An enum whose values are 0, 1, ... in the order of `Names`.
template <class E, const auto& Names>
ReadStatus read_named_enum(BufferedValue&& value, E& out) {
    auto i = read_unit_variant(std::move(value), std::span<const std::string_view>(Names));
    if (!i) return std::unexpected(std::move(i.error()));
    out = static_cast<E>(*i);
    return {};
}

}  // namespace kv::core
