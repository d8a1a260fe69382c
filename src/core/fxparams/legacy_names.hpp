// The camelCase parameter names of the front end ("compThreshold") paired
// with the dotted keys set_fx_param takes ("comp.threshold"): 398 rows in a
// fixed order, the first rows of the key table. The JSON loader and the live
// patch translate through it; the all-off pass walks its ".on" keys.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/fxparams/fx_param_keys.hpp"

namespace kv::core {

inline constexpr std::size_t kLegacyNameCount = 398;

// The rows in table order (camel_name and key of each spec).
[[nodiscard]] std::span<const FxParamSpec> legacy_name_table() noexcept;

// The dotted key of the first row whose camelCase name equals `camel_name`
// exactly, or nothing. Any thread; no allocation.
[[nodiscard]] std::optional<std::string_view> dotted_key_for_camel_name(std::string_view camel_name) noexcept;

// Whether a row's key is one of the all-off pass's switches: longer than two
// characters and ending in ".on".
[[nodiscard]] constexpr bool is_on_switch_key(std::string_view key) noexcept {
    return key.size() > 2 && key.ends_with(".on");
}

}  // namespace kv::core
